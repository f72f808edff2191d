// Byte layout of the system data records, against bytes built by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/archive.h"
#include "core/archive_error.h"
#include "core/memfile.h"
#include "core/object_stream.h"
#include "core/serialize.h"
#include "sysdata/sysdata_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }
// Low byte first, as the archive stores its words: 0x11223344 is appended as 44 33 22 11.
void AppendDWord(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A wide string: FF FE FF, a length byte, then UTF-16LE.
void AppendString(Bytes& b, std::u16string_view s) {
  // The length is cast to one byte, so this helper suits the short strings of these tests; a text
  // of 256 characters would be announced as 0.
  Append(b, {0xFF, 0xFE, 0xFF, static_cast<uint8_t>(s.size())});
  for (char16_t c : s) Append(b, {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
}

// Encodes an object as it travels: four zero id bytes, then the archive. The bytes are copied out
// because the buffer belongs to the local stream.
Bytes Message(const CObject& object) {
  CMemFile stream;
  uint8_t id[4] = {0, 0, 0, 0};
  stream.Write(id, 4);
  CD_CSerialize context;
  EXPECT_TRUE(ObjectToFile(stream, &object, &context));
  const uint8_t* p = stream.GetBuffer();
  return Bytes(p, p + stream.GetLength());
}

// The envelope of a message to the system data service, as the station writes it.
Bytes Envelope(const char* className) {
  // After the four id bytes come the MFC new-class tag FF FF, a schema word of 0 and the name
  // length. The length is fixed at 0x12 = 18, the size of "CD_CSysSystem_Data", so another class
  // needs its own envelope.
  Bytes b = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x12, 0x00};
  b.insert(b.end(), className, className + std::strlen(className));
  return b;
}

// Sets some fields and leaves the others at their defaults, so the comparison also pins down that
// unset fields are written as zeros and empty strings, not left out.
TEST(SysDataRecords, RequestMessageMatchesHandBuiltBytes) {
  CD_CSysSystem_Data r;
  r.Echo = 0x11223344;
  r.Kind = kWriteProfile;
  r.Status = 2;
  r.MemoryStatus[0] = 32;
  r.MemoryStatus[7] = 0xA0B0C0D0;
  r.Station = u"PC1";
  r.Text1 = u"EXTRADIENST";
  r.Text6 = u"\u00e4";
  r.Number1 = 1;
  r.Number3 = 0xFFFFFFFF;
  r.Names.Add(u"A");
  r.Values.Add(6221);

  Bytes expected = Envelope("CD_CSysSystem_Data");
  AppendDWord(expected, 0x11223344);
  AppendDWord(expected, 6);
  AppendDWord(expected, 2);
  AppendDWord(expected, 32);
  // Words 1 to 6 of MemoryStatus, which the record leaves at zero between the 32 and the last
  // word.
  for (int i = 0; i < 6; ++i) AppendDWord(expected, 0);
  AppendDWord(expected, 0xA0B0C0D0);
  AppendString(expected, u"PC1");
  AppendString(expected, u"EXTRADIENST");
  // Text2 to Text5.
  for (int i = 0; i < 4; ++i) AppendString(expected, u"");
  AppendString(expected, u"\u00e4");
  AppendDWord(expected, 1);
  AppendDWord(expected, 0);
  AppendDWord(expected, 0xFFFFFFFF);
  Append(expected, {0x01, 0x00});  // Names: count, then each string
  AppendString(expected, u"A");
  Append(expected, {0x01, 0x00});  // Values: count, then raw words
  AppendDWord(expected, 6221);
  Append(expected, {0x00, 0x00});  // Objects: empty list
  EXPECT_EQ(Message(r), expected);
}

TEST(SysDataRecords, AllDataIsANumberAndAString) {
  CD_CSysAllData a;
  a.Number = 7;
  a.Text = u"x";
  Bytes expected = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x0E, 0x00};
  const char* name = "CD_CSysAllData";
  // 14 is the length of the name and matches the 0x0E in the envelope above.
  expected.insert(expected.end(), name, name + 14);
  AppendDWord(expected, 7);
  AppendString(expected, u"x");
  EXPECT_EQ(Message(a), expected);
}

// Decodes what Message() built, without its four id bytes. The message must hold at least four
// bytes, since the subtraction would wrap below that; a message of exactly four gives an empty
// stream.
std::unique_ptr<CObject> Read(const Bytes& message) {
  CMemFile stream;
  stream.Write(message.data() + 4, message.size() - 4);
  stream.SeekToBegin();
  return FileToObject(stream, nullptr);
}

TEST(SysDataRecords, RoundTripKeepsEveryFieldAndEveryPrefixFails) {
  CD_CSysSystem_Data r;
  r.Kind = kGetSystemInfo;
  r.Station = u"STATION";
  r.Text5 = u"old";
  r.Text6 = u"new";
  r.Number2 = 1;
  r.MemoryStatus = {32, 1, 2, 3, 4, 5, 6, 7};
  r.Names.Add(u"MAJOR");
  r.Values.Add(6);
  r.Objects.AddTail(new CD_CSysAllData);
  Bytes bytes = Message(r);
  auto back = Read(bytes);
  auto* copy = dynamic_cast<CD_CSysSystem_Data*>(back.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Station, u"STATION");
  EXPECT_EQ(copy->Text5, u"old");
  EXPECT_EQ(copy->Text6, u"new");
  EXPECT_EQ(copy->Number2, 1u);
  EXPECT_EQ(copy->MemoryStatus, r.MemoryStatus);
  EXPECT_EQ(copy->Names.items(), r.Names.items());
  EXPECT_EQ(copy->Values.values(), r.Values.values());
  ASSERT_EQ(copy->Objects.GetCount(), 1u);
  // Comparing the re-encoded bytes also covers what is not compared by name above, such as Kind,
  // Text1 and the nested object.
  EXPECT_EQ(Message(*copy), bytes);  // re-encodes to the same bytes
  // Starts at 4, the shortest input Read() can take. A record cut at any later byte must give
  // null, not an object with its last fields missing.
  for (size_t n = 4; n < bytes.size(); ++n) {
    EXPECT_EQ(Read(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n))), nullptr) << n;
  }
}

TEST(SysDataRecords, HostileCountsFailBeforeAllocating) {
  CD_CSysSystem_Data r;
  // An empty record ends in three count words of 0, for Names, Values and Objects; cutting four
  // bytes removes the last two.
  Bytes bytes = Message(r);
  // The Values count is the second-to-last word; claim a huge one.
  Bytes huge(bytes.begin(), bytes.end() - 4);
  // In an MFC archive a count word of FFFF means that a 32-bit count follows, here 0x7FFFFFFF. No
  // elements come after it, so reading has to fail.
  Append(huge, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(Read(huge), nullptr);
}

}  // namespace
