// Archive layouts of the administration classes against hand-built bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "admin/component_commands.h"
#include "admin/process_commands.h"
#include "admin/registry_commands.h"
#include "core/archive.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Low byte first: W(0x8001) gives 01 80.
Bytes W(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
// Low byte first as well. Negative fields are passed in two's complement form, so -2 is
// D(0xFFFFFFFE), bytes FE FF FF FF.
Bytes D(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// A short UTF-16 string: marker, length byte, units.
Bytes S(std::u16string_view s) {
  // One byte holds the length, so the helper suits short texts; the cast would turn a size of 256
  // into 0. S(u"p") gives FF FE FF 01 70 00.
  Bytes out = {0xFF, 0xFE, 0xFF, static_cast<uint8_t>(s.size())};
  for (char16_t c : s)
    out.insert(out.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  return out;
}
// Version 6221 (4D 18) and the stamp schema.
Bytes Stamp(uint16_t schema) { return Cat({W(6221), W(schema)}); }
// Introduces a class at its first use in an archive: tag FFFF, schema 0, the name's length, then
// the name in one-byte characters. That is 6 bytes plus the name, 18 for CProcessItem, and the
// test of travelling commands skips this much to reach the body.
Bytes ClassHeader(std::string_view name) {
  Bytes out = Cat({W(0xFFFF), W(0), W(static_cast<uint16_t>(name.size()))});
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// All sixteen bytes differ, so a swapped field shows up. kGuidBytes holds the same values in
// storage order, as the archive must write them.
const platform::Guid kGuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Bytes kGuidBytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Calls Serialize directly, so the result holds the object's own fields without a class header;
// WriteObject would put one in front.
Bytes Store(CObject& o) {
  CMemFile f;
  {
    Archive ar(f, Archive::kStore);
    o.Serialize(ar);
    // The archive is closed and destroyed before the buffer is read, so that nothing it still
    // holds back is missing from the copy.
    ar.Close();
  }
  return Bytes(f.GetBuffer(), f.GetBuffer() + f.GetLength());
}

// Reads `bytes` into `o` with its own Serialize; returns the bytes left over.
uint64_t Load(CObject& o, const Bytes& bytes) {
  CMemFile f;
  f.Write(bytes.data(), bytes.size());
  f.SeekToBegin();
  Archive ar(f, Archive::kLoad);
  o.Serialize(ar);
  return ar.Remaining();
}

// Kept in step with ItemFields, which spells out the same values as bytes, so a change in one
// needs the other. The negative priority shows that the sign survives.
CProcessItem Item(uint32_t id) {
  CProcessItem item;
  item.fileName = u"a.exe";
  item.modulePath = u"\\a.exe";
  item.processId = id;
  item.parentProcessId = 1;
  item.threadCount = 3;
  item.basePriority = -2;
  return item;
}

Bytes ItemFields(uint32_t id) {
  return Cat({Stamp(1), S(u"a.exe"), S(u"\\a.exe"), D(id), D(1), D(3), D(0xFFFFFFFE), S(u"")});
}

// make builds a new object on each call, so no test sees what another did to its own. name labels
// the case and may carry a suffix, as in "CAF_RegWriteValue size 0", so the tests take the class
// name from GetRuntimeClass instead.
struct LayoutCase {
  const char* name;
  std::function<std::unique_ptr<CObject>()> make;
  Bytes bytes;
};

// The tests for writing and reading, for travelling by name and for Assign all loop over this
// table, so one new entry is covered by each. bytes is what Serialize alone writes, without a
// class header.
std::vector<LayoutCase> Cases() {
  std::vector<LayoutCase> cases;
  // The base class writes nothing, not even a stamp, so the prefix loop has nothing to try for it.
  cases.push_back(
      {"CAdminFunctionClient", [] { return std::make_unique<CAdminFunctionClient>(); }, {}});
  cases.push_back({"CAF_SetSystemTime",
                   [] {
                     auto c = std::make_unique<CAF_SetSystemTime>();
                     c->time = {2024, 5, 3, 15, 12, 30, 45, 678};
                     c->result = 1;
                     return c;
                   },
                   Cat({Stamp(1), W(2024), W(5), W(3), W(15), W(12), W(30), W(45), W(678), D(1)})});
  cases.push_back({"CAF_RegSrv",
                   [] {
                     auto c = std::make_unique<CAF_RegSrv>();
                     c->libraryPath = u"\\a.dll";
                     c->result = 1;
                     return c;
                   },
                   Cat({Stamp(1), S(u"\\a.dll"), D(1)})});
  cases.push_back(
      {"CAF_RegWriteValue",
       [] {
         auto c = std::make_unique<CAF_RegWriteValue>();
         c->rootKey = 0x80000002;
         c->subKey = u"K";
         c->valueName = u"V";
         c->valueType = 3;
         // SetData supplies the byte count too: in the layout the first D(3) is the value type and
         // the second the size of the block, directly before its bytes.
         c->SetData(Bytes{0xAA, 0xBB, 0xCC});
         c->result = 1;
         return c;
       },
       Cat({Stamp(1), D(0x80000002), S(u"K"), S(u"V"), D(3), D(3), {0xAA, 0xBB, 0xCC}, D(1)})});
  cases.push_back({"CAF_RegWriteValue size 0",
                   [] {
                     auto c = std::make_unique<CAF_RegWriteValue>();
                     c->rootKey = 0x80000000;
                     c->valueType = 1;
                     c->result = 0;
                     return c;
                   },
                   Cat({Stamp(1), D(0x80000000), S(u""), S(u""), D(1), D(0), D(0)})});
  // The result stands in the middle, after the disposition and before the access mask. The
  // security block goes last, with no count in front of it.
  cases.push_back({"CAF_RegCreateKey",
                   [] {
                     auto c = std::make_unique<CAF_RegCreateKey>();
                     c->rootKey = 0x80000001;
                     c->subKey = u"S";
                     c->keyClass = u"C";
                     c->options = 4;
                     c->disposition = 2;
                     c->result = 1;
                     c->desiredAccess = 0xF003F;
                     c->security = {12, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 1, 0, 0, 0};
                     return c;
                   },
                   Cat({Stamp(1),
                        D(0x80000001),
                        S(u"S"),
                        S(u"C"),
                        D(4),
                        D(2),
                        D(1),
                        D(0xF003F),
                        {12, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 1, 0, 0, 0}})});
  cases.push_back({"CAF_RegDeleteValue",
                   [] {
                     auto c = std::make_unique<CAF_RegDeleteValue>();
                     c->rootKey = 0x80000003;
                     c->subKey = u"S";
                     c->valueName = u"N";
                     c->result = 1;
                     return c;
                   },
                   Cat({Stamp(1), D(0x80000003), S(u"S"), S(u"N"), D(1)})});
  // Stamped with schema 2, where the other stamped classes here have 1. The server path comes
  // after the result because it is the field that older stamps lack, as the test of the server
  // path shows.
  cases.push_back({"CAF_MvbRegisterApp",
                   [] {
                     auto c = std::make_unique<CAF_MvbRegisterApp>();
                     c->clsid = kGuid;
                     c->progId = u"p.q";
                     c->result = 0;
                     c->serverPath = u"\\s.exe";
                     return c;
                   },
                   Cat({Stamp(2), kGuidBytes, S(u"p.q"), D(0), S(u"\\s.exe")})});
  // A command that was not run carries 0x80004005, E_FAIL, so it cannot be mistaken for one that
  // succeeded.
  cases.push_back({"CAF_MvbRegisterApp fresh",
                   [] { return std::make_unique<CAF_MvbRegisterApp>(); },
                   Cat({Stamp(2), Bytes(16, 0), S(u""), D(0x80004005), S(u"")})});
  cases.push_back({"CAF_RegisterLokalRemoteServer",
                   [] {
                     auto c = std::make_unique<CAF_RegisterLokalRemoteServer>();
                     c->clsid = kGuid;
                     c->executablePath = u"\\d.exe";
                     c->arguments = u" -x";
                     c->wait = true;
                     c->result = 1;
                     return c;
                   },
                   Cat({Stamp(1), kGuidBytes, S(u"\\d.exe"), S(u" -x"), {1}, D(1)})});
  cases.push_back({"CAF_MvbRegisterTypeLib",
                   [] {
                     auto c = std::make_unique<CAF_MvbRegisterTypeLib>();
                     c->typeLibPath = u"\\t.tlb";
                     return c;
                   },
                   Cat({Stamp(1), S(u"\\t.tlb"), D(0x80004005)})});
  cases.push_back(
      {"CProcessItem",
       [] {
         auto c = std::make_unique<CProcessItem>(Item(42));
         c->furtherText = u"x";
         return c;
       },
       Cat({Stamp(1), S(u"a.exe"), S(u"\\a.exe"), D(42), D(1), D(3), D(0xFFFFFFFE), S(u"x")})});
  cases.push_back({"CAF_GetAllProcesses",
                   [] {
                     auto c = std::make_unique<CAF_GetAllProcesses>();
                     c->success = true;
                     c->list.AddTail(std::make_unique<CProcessItem>(Item(7)));
                     c->list.AddTail(std::make_unique<CProcessItem>(Item(8)));
                     return c;
                   },
                   // list: version 1, owning, no element class, count 2, then each
                   // element as a 0 byte and an object reference (class index 1 on the second).
                   Cat({Stamp(1),
                        {1},
                        W(1),
                        {1},
                        {0},
                        W(2),
                        {0},
                        ClassHeader("CProcessItem"),
                        ItemFields(7),
                        {0},
                        W(0x8001),
                        ItemFields(8)})});
  cases.push_back({"CAF_GetAllProcesses empty",
                   [] { return std::make_unique<CAF_GetAllProcesses>(); },
                   Cat({Stamp(1), {0}, W(1), {1}, {0}, W(0)})});
  cases.push_back({"CAF_CreateProcess",
                   [] {
                     auto c = std::make_unique<CAF_CreateProcess>();
                     c->commandLine = u"\\a.exe -b";
                     c->secondText = u"t";
                     c->wait = true;
                     c->status = 3;
                     return c;
                   },
                   Cat({Stamp(1), S(u"\\a.exe -b"), S(u"t"), {1}, D(3)})});
  cases.push_back({"CAF_TerminateProcess",
                   [] {
                     auto c = std::make_unique<CAF_TerminateProcess>();
                     c->processName = u"a.exe";
                     c->processId = 0x1234;
                     c->exitCode = -1;
                     c->ended = 1;
                     return c;
                   },
                   Cat({Stamp(1), S(u"a.exe"), D(0x1234), D(0xFFFFFFFF), D(1)})});
  cases.push_back({"CAF_QueryServerStatus",
                   [] {
                     auto c = std::make_unique<CAF_QueryServerStatus>();
                     c->status = 1;
                     return c;
                   },
                   Cat({Stamp(1), D(1)})});
  cases.push_back({"CAF_ManageService",
                   [] {
                     auto c = std::make_unique<CAF_ManageService>();
                     c->serviceName = u"svc";
                     c->action = 1;
                     return c;
                   },
                   Cat({Stamp(1), S(u"svc"), D(1), D(0)})});
  return cases;
}

// Writes, reads into a second object and writes again. Comparing bytes takes the place of
// comparing fields: one that is loaded wrongly shows in the second Store, and the check for 0
// bytes left over catches a load that stops early.
TEST(AdminLayout, EveryClassWritesItsBytesAndReadsThemBack) {
  for (const LayoutCase& c : Cases()) {
    std::unique_ptr<CObject> written = c.make();
    EXPECT_EQ(Store(*written), c.bytes) << c.name;
    // Read into a fresh object of the same class, which must write the same bytes.
    std::unique_ptr<CObject> read = written->GetRuntimeClass()->CreateObject();
    ASSERT_NE(read, nullptr) << c.name;
    EXPECT_EQ(Load(*read, c.bytes), 0u) << c.name;
    EXPECT_EQ(Store(*read), c.bytes) << c.name;
    // Every proper prefix fails.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      // A new object for each length, so that nothing from an earlier partial load helps the next.
      // CAF_RegSrv has 4 + 16 + 4 = 24 bytes and is tried with 0 to 23 of them.
      std::unique_ptr<CObject> partial = written->GetRuntimeClass()->CreateObject();
      Bytes prefix(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n));
      EXPECT_THROW(Load(*partial, prefix), ArchiveError) << c.name << " prefix " << n;
    }
  }
}

TEST(AdminLayout, CommandsTravelByClassNameWithTheirResults) {
  for (const LayoutCase& c : Cases()) {
    std::unique_ptr<CObject> written = c.make();
    CMemFile f;
    {
      Archive ar(f, Archive::kStore);
      // WriteObject puts the class header before the fields, so what follows the first 6 bytes and
      // the name must equal what Serialize writes alone, apart from class indices.
      ar.WriteObject(written.get());
      ar.Close();
    }
    Bytes all(f.GetBuffer(), f.GetBuffer() + f.GetLength());
    std::string name = written->GetRuntimeClass()->className;
    ASSERT_EQ(Bytes(all.begin(), all.begin() + 6 + static_cast<long>(name.size())),
              ClassHeader(name))
        << c.name;
    // Inside a whole message the outer object takes indices 1 and 2, so the
    // list's class reference moves from 8001 to 8003.
    Bytes body = c.bytes;
    if (std::string_view(c.name) == "CAF_GetAllProcesses") {
      const Bytes classRef = W(0x8001);
      auto at = std::search(body.begin(), body.end(), classRef.begin(), classRef.end());
      ASSERT_NE(at, body.end());
      // The low byte comes first, so 01 80 becomes 03 80.
      at[0] = 0x03;
    }
    EXPECT_EQ(Bytes(all.begin() + 6 + static_cast<long>(name.size()), all.end()), body) << c.name;
    f.SeekToBegin();
    Archive in(f, Archive::kLoad);
    std::unique_ptr<CObject> read = in.ReadObject();
    ASSERT_NE(read, nullptr) << c.name;
    // Store opens a new archive whose numbering starts again, so the class reference is back at
    // 8001 and the unpatched bytes are the right ones to compare.
    EXPECT_EQ(Store(*read), c.bytes) << c.name;
  }
}

TEST(AdminLayout, AssignMakesEqualBytesAndIgnoresSelfAndOtherClasses) {
  for (const LayoutCase& c : Cases()) {
    std::unique_ptr<CObject> source = c.make();
    auto* command = dynamic_cast<CAdminFunctionClient*>(source.get());
    if (command == nullptr) continue;  // CProcessItem: copied by its copy constructor
    std::unique_ptr<CObject> target = source->GetRuntimeClass()->CreateObject();
    auto* copy = static_cast<CAdminFunctionClient*>(target.get());
    copy->Assign(*command);
    EXPECT_EQ(Store(*copy), c.bytes) << c.name;
    // Assigning to itself must keep the list and the data block; an Assign that empties its target
    // first would lose them here.
    copy->Assign(*copy);
    EXPECT_EQ(Store(*copy), c.bytes) << c.name;
    CAF_QueryServerStatus other;
    other.status = 9;
    // For CAF_QueryServerStatus itself the assignment would be a real one and set the status to 9,
    // so that class is left out.
    if (copy->GetRuntimeClass() != other.GetRuntimeClass()) {
      copy->Assign(other);
      EXPECT_EQ(Store(*copy), c.bytes) << c.name;
    }
  }
}

TEST(AdminLayout, ServerPathOnlyFromStampsAtLeast6220Schema2) {
  const Bytes body = Cat({kGuidBytes, S(u"p"), D(0)});
  // The version decides first, and the schema matters at 6220 alone: 6219 with schema 9 has no
  // path, 6221 with schema 0 has one.
  struct Case {
    Bytes stamp;
    bool hasPath;
  } cases[] = {
      {W(2), false},  // old form: schema 2, version 0
      {Cat({W(6219), W(9)}), false},
      {Cat({W(6220), W(1)}), false},
      {Cat({W(6220), W(2)}), true},
      {Cat({W(6220), W(3)}), true},
      {Cat({W(6221), W(0)}), true},
  };
  for (const auto& c : cases) {
    CAF_MvbRegisterApp app;
    Bytes bytes = Cat({c.stamp, body});
    // The path is present just where it must be read. A wrong decision therefore shows up: reading
    // a path that is not there runs out of data, and skipping one that is there leaves bytes over.
    if (c.hasPath) bytes = Cat({bytes, S(u"\\srv.exe")});
    EXPECT_EQ(Load(app, bytes), 0u) << c.stamp[0] << " " << c.stamp[1];
    EXPECT_EQ(app.clsid, kGuid);
    EXPECT_EQ(app.progId, u"p");
    EXPECT_EQ(app.result, 0);
    EXPECT_EQ(app.serverPath, c.hasPath ? u"\\srv.exe" : u"");
  }
}

TEST(AdminLayout, WriteValueLoadReplacesItsBlock) {
  CAF_RegWriteValue v;
  // Starts longer than what is loaded: 100 bytes must shrink to 2, and the size of 0 after that
  // must empty the block rather than keep 7 and 8.
  v.SetData(Bytes(100, 0x55));
  Load(v, Cat({Stamp(1), D(0), S(u""), S(u""), D(3), D(2), {7, 8}, D(1)}));
  EXPECT_EQ(v.data(), (Bytes{7, 8}));
  Load(v, Cat({Stamp(1), D(0), S(u""), S(u""), D(3), D(0), D(1)}));
  EXPECT_TRUE(v.data().empty());
}

TEST(AdminLayout, HostileSizesFailBeforeAllocating) {
  CAF_RegWriteValue v;
  // Announces 4294967280 bytes where two follow. The cause EndOfData shows that the size was held
  // against the remaining input before memory was asked for.
  Bytes huge = Cat({Stamp(1), D(0), S(u""), S(u""), D(3), D(0xFFFFFFF0), {1, 2}});
  try {
    Load(v, huge);
    FAIL() << "no error";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.cause(), ArchiveError::EndOfData);
  }
  CAF_GetAllProcesses all;
  // The count word FFFF means that a 32-bit count follows, here 2147483647 elements with one byte
  // of input left.
  Bytes manyItems = Cat({Stamp(1), {1}, W(1), {1}, {0}, W(0xFFFF), D(0x7FFFFFFF), {0}});
  EXPECT_THROW(Load(all, manyItems), ArchiveError);
}

// Loading must accept more than the form Store produces, in which no element class is given for
// the list. With a class given, byte 1 before an element means that its fields follow directly,
// while byte 0 means that a class reference comes first, here index 1 from the header above.
TEST(AdminLayout, ProcessListForms) {
  // An element class given once, then elements with their own fields only.
  Bytes withClass = Cat({Stamp(1),
                         {1},
                         W(1),
                         {1},
                         {1},
                         ClassHeader("CProcessItem"),
                         W(2),
                         {1},
                         ItemFields(5),
                         {0},
                         W(0x8001),
                         ItemFields(6)});
  CAF_GetAllProcesses all;
  all.list.AddTail(std::make_unique<CProcessItem>(Item(99)));  // emptied by loading
  EXPECT_EQ(Load(all, withClass), 0u);
  ASSERT_EQ(all.list.GetCount(), 2u);
  EXPECT_EQ(all.list.At(0), Item(5));
  EXPECT_EQ(all.list.At(1), Item(6));

  // Each entry breaks one rule of the list: the owning byte is 0, an element has byte 1 though no
  // class was given, the reference is 0, or the class is CAF_RegSrv. That last object is complete,
  // so the error must come from its class and not from missing data.
  struct Bad {
    const char* name;
    Bytes bytes;
  } bad[] = {
      {"not owning", Cat({Stamp(1), {1}, W(1), {0}, W(1), D(0x12345678)})},
      {"own fields without class", Cat({Stamp(1), {1}, W(1), {1}, {0}, W(1), {1}, ItemFields(1)})},
      {"null element", Cat({Stamp(1), {1}, W(1), {1}, {0}, W(1), {0}, W(0)})},
      {"element of another class", Cat({Stamp(1),
                                        {1},
                                        W(1),
                                        {1},
                                        {0},
                                        W(1),
                                        {0},
                                        ClassHeader("CAF_RegSrv"),
                                        Stamp(1),
                                        S(u""),
                                        D(0)})},
  };
  for (const auto& b : bad) {
    CAF_GetAllProcesses loaded;
    EXPECT_THROW(Load(loaded, b.bytes), ArchiveError) << b.name;
  }
}

}  // namespace

// Stands outside the unnamed namespace to have external linkage, so another source file can call
// it. Reading by class name needs the registration done first, since the archive holds just the
// name to choose a class by.
void RegisterClassesForTests() { RegisterAdminClasses(); }
