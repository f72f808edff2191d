// Byte layouts of the log commands, their copies and their reading limits.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/archive.h"
#include "core/object_stream.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "tests/orvelaTamrixLog/log_test_util.h"

// Checks the byte layout of the log commands from one table. Each entry of LayoutCases pairs a
// function that makes a command with the bytes it must write, and three tests run over the table:
// storing, reading back with every shorter prefix, and copying. A new command needs just an entry
// there to get all three. The tests after them cover what a table cannot show: default objects,
// who owns the records, and the limits on what a peer may send.
void RegisterClassesForTests() { RegisterLogCmdClasses(); }

namespace {

// The fields of a CSrvParam at its defaults with an empty directory.
Bytes DefaultSrvParamBytes() {
  // The change case of CLogSrvParam edits these bytes by offset: the leading word is at 0, the
  // empty string takes bytes 2 to 5 and the nine 32-bit values start at 6. A change of this layout
  // has to be followed there.
  return ByteBuilder()
      .W(1)
      .Str(u"")
      .D(1024)
      .D(1024)
      .D(5)
      .D(1209600)
      .D(0)
      .D(2000)
      .D(10240)
      .D(0x500000)
      .D(60)
      .Add(Bytes(32, 1))
      .Done();
}

// An owning collection head with its element class and count.
Bytes CollectionHead(std::string_view elementClass, uint16_t count) {
  return ByteBuilder().W(1).B({1, 1}).NewClass(elementClass).W(count).Done();
}

// A record as CLogRec's own fields: kind 'L', no fields.
Bytes RecordBytes(uint32_t host, uint32_t sink, uint32_t process, uint32_t thread) {
  // The arguments follow the stream, with the sink ahead of the process. Record below takes the
  // process first, so the same record needs its two middle arguments swapped between the calls.
  return ByteBuilder()
      .W(1)
      .B({1})
      .D('L')
      .D(host)
      .D(sink)
      .D(process)
      .D(thread)
      .Q(0)
      .B({0x20, 0})
      .Add(CollectionHead("CLogField", 0))
      .Done();
}

std::unique_ptr<CLogRec> Record(uint32_t host, uint32_t process, uint32_t sink, uint32_t thread) {
  auto r = std::make_unique<CLogRec>(host, uint64_t{process} << 32 | sink, 0, 0x20);
  r->SetThread(thread);
  // The expected bytes hold a zero time, so the record must not carry the current one.
  r->SetTime(0);
  return r;
}

struct LayoutCase {
  const char* name;
  // A function and not a finished command, because several tests each need a new object and some
  // commands empty the list they are made from.
  std::function<std::unique_ptr<CLogCmd>()> make;
  Bytes bytes;
};

std::vector<LayoutCase> LayoutCases() {
  CCliParam cli;
  cli.SetModuleMask(3, 0x81);
  cli.SetMaxBuffered(77);
  Bytes cliMasks(32, 0);
  cliMasks[3] = 0x81;
  return {
      {"CLogCmd", [] { return std::make_unique<CLogCmd>(); }, ByteBuilder().W(1).Done()},
      {"CLogCliConnect", [] { return std::make_unique<CLogCliConnect>(u"Client", 0x1234, 7); },
       ByteBuilder().W(1).Str(u"Client").D(0x1234).D(7).W(1).Done()},
      {"CLogCliEnd", [] { return std::make_unique<CLogCliEnd>(0x1234, 7); },
       ByteBuilder().W(1).D(7).D(0x1234).W(1).Done()},
      {"CLogDaten",
       [] {
         CLogRecList list;
         list.AddTail(Record(0x0A000001, 0x1A2B, 3, 0x3C));
         return std::make_unique<CLogDaten>(list);
       },
       ByteBuilder()
           .W(1)
           .Add(CollectionHead("CLogRec", 1))
           .B({1})
           .Add(RecordBytes(0x0A000001, 3, 0x1A2B, 0x3C))
           .W(1)
           .Done()},
      {"CLogOnlinelog", [] { return std::make_unique<CLogOnlinelog>(true, 0x10, 0x20); },
       ByteBuilder().W(1).B({1}).D(0x20).D(0x10).W(1).Done()},
      {"CLogNewOnlineData without record",
       [] { return std::make_unique<CLogNewOnlineData>(nullptr, 0x55); },
       ByteBuilder().W(1).D(0).D(0x55).W(1).Done()},
      {"CLogNewOnlineData",
       [] {
         // The local record is deleted when this function returns, while the command is stored
         // later. The command must therefore hold its own copy. In the stream the 1 ahead of the
         // record says that one follows; without a record a 0 stands there alone.
         auto r = Record(0x7F000001, 9, 2, 0x44);
         return std::make_unique<CLogNewOnlineData>(r.get(), 0x55);
       },
       ByteBuilder().W(1).D(1).Add(RecordBytes(0x7F000001, 2, 9, 0x44)).D(0x55).W(1).Done()},
      {"CLogGetCliList", [] { return std::make_unique<CLogGetCliList>(0xABCD); },
       ByteBuilder().W(1).D(0xABCD).Add(CollectionHead("CCliInfo", 0)).W(1).Done()},
      {"CLogSrvParam query", [] { return std::make_unique<CLogSrvParam>(42u); },
       ByteBuilder().W(1).B({1}).D(42).Add(DefaultSrvParamBytes()).W(1).Done()},
      {"CLogSrvParam change",
       [] {
         CSrvParam p;
         p.SetLogDirectory(u"\\L");
         p.Set(CSrvParam::kImageCount, 100);
         return std::make_unique<CLogSrvParam>(p);
       },
       [] {
         // Starts from the default bytes and replaces the 4-byte empty string with the new
         // directory. Four 32-bit values, 16 bytes, stand between the directory and the image
         // count. The default there is 0 and the low byte comes first, so setting that one byte to
         // 100 gives the value 100.
         Bytes p = DefaultSrvParamBytes();
         Bytes dir = ByteBuilder().Str(u"\\L").Done();
         p.erase(p.begin() + 2, p.begin() + 6);
         p.insert(p.begin() + 2, dir.begin(), dir.end());
         p[2 + dir.size() + 16] = 100;  // image count, the fifth value
         return ByteBuilder().W(1).B({0}).D(0).Add(p).W(1).Done();
       }()},
      {"CLogCliParam query", [] { return std::make_unique<CLogCliParam>(0xB, u"PC2", 0xA); },
       ByteBuilder()
           .W(1)
           .Str(u"")
           .Str(u"PC2")
           .B({1, 0})
           .D(0xB)
           .D(0xA)
           .W(1)
           .Add(Bytes(32, 0))
           .D(256)
           .W(1)
           .Done()},
      {"CLogCliParam change", [cli] { return std::make_unique<CLogCliParam>(u"PC2", 0xA, cli); },
       ByteBuilder()
           .W(1)
           .Str(u"")
           .Str(u"PC2")
           .B({0, 0})
           .D(0)
           .D(0xA)
           .W(1)
           .Add(cliMasks)
           .D(77)
           .W(1)
           .Done()},
      {"CLogModulNames",
       [] {
         auto c = std::make_unique<CLogModulNames>(0xA, u"PC2", 0xB);
         c->Names().Add(u"General");
         // An empty name is an entry like any other and counts, so the stream announces 2 names.
         c->Names().Add(u"");
         return c;
       },
       ByteBuilder()
           .W(1)
           .B({0})
           .Str(u"PC2")
           .Str(u"")
           .D(0xA)
           .D(0xB)
           .W(2)
           .Str(u"General")
           .Str(u"")
           .W(1)
           .Done()},
  };
}

TEST(LogCmdLayout, EachCommandWritesItsFieldsBetweenTwoWordOnes) {
  for (const LayoutCase& c : LayoutCases()) {
    std::unique_ptr<CLogCmd> command = c.make();
    EXPECT_EQ(Store(*command), c.bytes) << c.name;
  }
}

TEST(LogCmdLayout, ReadingGivesTheSameBytesBackAndEveryPrefixFails) {
  for (const LayoutCase& c : LayoutCases()) {
    std::unique_ptr<CLogCmd> fresh = c.make();
    const CRuntimeClass* cls = fresh->GetRuntimeClass();
    // The object to read into is made from the runtime class, as a reader without the original
    // would do it. It has default members, so matching bytes below must come from the stream.
    std::unique_ptr<CObject> read = cls->CreateObject();
    {
      CMemFile f;
      f.Write(c.bytes.data(), c.bytes.size());
      f.SeekToBegin();
      Archive ar(f, Archive::kLoad);
      read->Serialize(ar);
      EXPECT_EQ(ar.Remaining(), 0u) << c.name;
    }
    EXPECT_EQ(Store(*read), c.bytes) << c.name;
    for (size_t len = 0; len < c.bytes.size(); ++len) {
      Bytes prefix(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(len));
      CMemFile f;
      f.Write(prefix.data(), prefix.size());
      f.SeekToBegin();
      Archive ar(f, Archive::kLoad);
      // Each prefix gets a new object, so what a failed read left behind cannot affect the next
      // one. Any cause of ArchiveError is accepted here.
      std::unique_ptr<CObject> o = cls->CreateObject();
      EXPECT_THROW(o->Serialize(ar), ArchiveError) << c.name << " prefix " << len;
    }
  }
}

TEST(LogCmdLayout, CopiesAndAssignTakeEveryMember) {
  for (const LayoutCase& c : LayoutCases()) {
    std::unique_ptr<CLogCmd> original = c.make();
    // Both ways of copying start from a default object. A member left out of the copy would keep
    // its default and show up in the stored bytes, provided the table gives it another value.
    std::unique_ptr<CObject> target = original->GetRuntimeClass()->CreateObject();
    static_cast<CLogCmd&>(*target).Assign(*original);
    EXPECT_EQ(Store(*target), c.bytes) << c.name;
    std::unique_ptr<CObject> direct = original->GetRuntimeClass()->CreateObject();
    EXPECT_TRUE(CopyObjectDirect(*original, *direct, nullptr)) << c.name;
    EXPECT_EQ(Store(*direct), c.bytes) << c.name;
  }
  // Assign from another class changes nothing.
  CLogCliEnd end(1, 2);
  end.Assign(CLogCliConnect(u"x", 3, 4));
  EXPECT_EQ(end.ProcessId(), 1u);
}

TEST(LogCmdLayout, FactoryDefaults) {
  auto srv = std::unique_ptr<CObject>(ClassRegistry::Find("CLogSrvParam")->CreateObject());
  EXPECT_EQ(Store(*srv), ByteBuilder().W(1).B({1}).D(0).Add(DefaultSrvParamBytes()).W(1).Done());
  auto cli = std::unique_ptr<CObject>(ClassRegistry::Find("CLogCliParam")->CreateObject());
  EXPECT_TRUE(static_cast<CLogCliParam&>(*cli).IsQuery());
  EXPECT_EQ(static_cast<CLogCliParam&>(*cli).Params().MaxBuffered(), 256u);
}

TEST(LogCmdLayout, DatenTakesTheRecordsOfTheList) {
  CLogRecList list;
  for (uint32_t i = 0; i < 3; ++i) list.AddTail(Record(0, 1, 0, i));
  CLogDaten daten(list);
  // The constructor moves the records over and keeps their order: the list is empty afterwards and
  // the record with thread 0 is still at the head.
  EXPECT_TRUE(list.IsEmpty());
  ASSERT_EQ(daten.Records().GetCount(), 3u);
  EXPECT_EQ(daten.Records().Head()->GetThread(), 0u);
}

// A peer's CLogDaten of many records keeps only as many as the server buffers.
TEST(LogCmdLayout, ReadingManyRecordsKeepsTheNewestWithinTheBufferLimit) {
  // The server object is shared by all tests of the program, so the old limit is kept and put
  // back.
  CSrvParam& params = LogServer::Instance()->Params();
  uint32_t saved = params.Get(CSrvParam::kMaxBufferedRecs);
  params.Set(CSrvParam::kMaxBufferedRecs, 3);
  ByteBuilder b;
  // 100000 does not fit in a word, so the escape 0xFFFF and a 32-bit count are used. With a limit
  // of 3 the reader still has to consume every record, which leaves no byte over, and ends with
  // threads 99997 to 99999.
  b.W(1).W(1).B({1, 1}).NewClass("CLogRec").W(0xFFFF).D(100000);
  for (uint32_t i = 0; i < 100000; ++i) b.B({1}).Add(RecordBytes(0, 0, 0, i));
  b.W(1);
  uint64_t left = 1;
  auto daten = Load<CLogDaten>(b.Done(), &left);
  // Put back before the checks, since a failing ASSERT_EQ leaves the test at once.
  params.Set(CSrvParam::kMaxBufferedRecs, saved);
  EXPECT_EQ(left, 0u);
  ASSERT_EQ(daten->Records().GetCount(), 3u);
  EXPECT_EQ(daten->Records().Head()->GetThread(), 99997u);
}

TEST(LogCmdLayout, AnnouncedCountBeyondTheBytesFailsBeforeAllocating) {
  // Over two billion records are announced and no byte follows, so the count has to be compared
  // with the remaining data before it sizes anything.
  Bytes b = ByteBuilder().W(1).W(1).B({1, 1}).NewClass("CLogRec").W(0xFFFF).D(0x7FFFFFFF).Done();
  EXPECT_THROW(Load<CLogDaten>(b), ArchiveError);
}

TEST(LogCmdRegistry, TheCommandsAreRegistered) {
  for (const char* name : {"CLogCmd", "CLogCliConnect", "CLogCliParam", "CLogCliEnd", "CLogDaten",
                           "CLogOnlinelog", "CLogGetFileInfo", "CLogGetFile", "CLogNewOnlineData",
                           "CLogGetCliList", "CLogModulNames", "CLogSrvParam"}) {
    const CRuntimeClass* cls = ClassRegistry::Find(name);
    ASSERT_NE(cls, nullptr) << name;
    EXPECT_TRUE(cls->IsDerivedFrom(RuntimeClassOf<CLogCmd>())) << name;
  }
}

}  // namespace
