// The log server's record buffer: producers on several threads, a taker
// emptying it meanwhile; every record arrives once, each producer's in its
// order, a record logged after another was seen logged comes after it, and
// the bound drops the oldest across producers.
#include "orvelaTamrixLog/log_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace {

// A record marked with its producer (thread column) and its index (time).
std::unique_ptr<CLogRec> Marked(uint32_t producer, uint64_t index) {
  auto r = std::make_unique<CLogRec>();
  r->SetThread(producer);
  r->SetTime(index);
  return r;
}

struct Mark {
  uint32_t producer;
  uint64_t index;
  bool operator==(const Mark&) const = default;
};

// A text entry marked the same way (thread column and time).
LogTextHead MarkedText(uint32_t producer, uint64_t index) {
  LogTextHead h;
  h.thread = producer;
  h.time = index;
  h.fieldId = 39;
  return h;
}

void Collect(const LogBlock& block, std::vector<Mark>& out) {
  for (size_t i = 0; i < block.Size(); ++i) {
    if (block.IsText(i)) {
      LogTextHead h = block.Text(i).head;
      out.push_back({h.thread, h.time});
    } else {
      out.push_back({block.Record(i)->GetThread(), block.Record(i)->GetTime()});
    }
  }
}

void Collect(LogBuffer::Records& block, std::vector<Mark>& out) {
  for (const auto& r : block) out.push_back({r->GetThread(), r->GetTime()});
}

std::vector<Mark> Contents(const LogBuffer& buffer) {
  std::vector<Mark> out;
  buffer.ForEach([&](const CLogRec& r) { out.push_back({r.GetThread(), r.GetTime()}); });
  return out;
}

TEST(LogBuffer, SeveralProducersWhileTakingLoseNoRecordAndKeepEachOnesOrder) {
  LogBuffer buffer;
  constexpr uint32_t kProducers = 4;
  constexpr uint64_t kEach = 20000;
  std::atomic<uint32_t> running{kProducers};
  std::vector<Mark> taken;
  std::thread taker([&] {
    while (running.load() > 0) {
      auto block = buffer.TakeAll();
      Collect(block, taken);
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint64_t i = 0; i < kEach; ++i) buffer.AddTail(Marked(p, i));
      running.fetch_sub(1);
    });
  }
  for (auto& t : producers) t.join();
  taker.join();
  // After the last producer: everything left comes out, in at most two takes.
  for (int i = 0; i < 2; ++i) {
    auto block = buffer.TakeAll();
    Collect(block, taken);
  }
  EXPECT_TRUE(buffer.IsEmpty());
  EXPECT_TRUE(buffer.TakeAll().IsEmpty());
  ASSERT_EQ(taken.size(), kProducers * kEach);
  std::map<uint32_t, uint64_t> next;
  for (const Mark& m : taken) {
    ASSERT_LT(m.producer, kProducers);
    ASSERT_EQ(m.index, next[m.producer]) << "producer " << m.producer;
    ++next[m.producer];
  }
}

// Text entries and record objects from several producers, taken as blocks
// while they come: one order by number, whichever way each record went.
TEST(LogBuffer, EntriesAndRecordsOfSeveralProducersKeepEachOnesOrder) {
  LogBuffer buffer;
  constexpr uint32_t kProducers = 3;
  constexpr uint64_t kEach = 20000;
  std::atomic<uint32_t> running{kProducers};
  std::vector<Mark> taken;
  std::thread taker([&] {
    LogBlock block;
    while (running.load() > 0) {
      buffer.Take(block);
      Collect(block, taken);
    }
    for (int i = 0; i < 2; ++i) {
      buffer.Take(block);
      Collect(block, taken);
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint64_t i = 0; i < kEach; ++i) {
        // Runs of each kind of several lengths.
        if (i % 7 < 3 + p) {
          buffer.AddText(MarkedText(p, i), u"text of a producer");
        } else {
          buffer.AddTail(Marked(p, i));
        }
      }
      running.fetch_sub(1);
    });
  }
  for (auto& t : producers) t.join();
  taker.join();
  EXPECT_TRUE(buffer.IsEmpty());
  ASSERT_EQ(taken.size(), kProducers * kEach);
  std::map<uint32_t, uint64_t> next;
  for (const Mark& m : taken) {
    ASSERT_LT(m.producer, kProducers);
    ASSERT_EQ(m.index, next[m.producer]) << "producer " << m.producer;
    ++next[m.producer];
  }
}

// The callers that want objects get them for entries too, in the one order;
// the bound drops the oldest of both kinds.
TEST(LogBuffer, EntriesComeOutAsObjectsAndGoFirstAtTheBound) {
  LogBuffer buffer;
  std::thread([&] { buffer.AddText(MarkedText(1, 0), u"first"); }).join();
  buffer.AddTail(Marked(0, 1));
  std::thread([&] { buffer.AddText(MarkedText(2, 2), u"third é"); }).join();
  buffer.AddText(MarkedText(0, 3), u"fourth");
  buffer.AddTail(Marked(0, 4));
  EXPECT_EQ(buffer.TrimTo(3), 2u);
  EXPECT_EQ(Contents(buffer), (std::vector<Mark>{{2, 2}, {0, 3}, {0, 4}}));
  std::unique_ptr<CLogRec> head = buffer.RemoveHead();
  ASSERT_NE(head, nullptr);
  ASSERT_NE(head->FindField(39), nullptr);
  EXPECT_EQ(head->FindField(39)->GetText(), u"third é");
  buffer.AddText(MarkedText(0, 5), u"sixth");
  LogBuffer::Records all = buffer.TakeAll();
  std::vector<Mark> marks;
  Collect(all, marks);
  EXPECT_EQ(marks, (std::vector<Mark>{{0, 3}, {0, 4}, {0, 5}}));
  ASSERT_NE(all.GetAt(2)->FindField(39), nullptr);
  EXPECT_EQ(all.GetAt(2)->FindField(39)->GetText(), u"sixth");
  buffer.AddText(MarkedText(0, 6), u"seventh");
  buffer.RemoveAll();
  EXPECT_TRUE(buffer.IsEmpty());
  EXPECT_EQ(buffer.RemoveHead(), nullptr);
}

// A failed write puts the block back from its first item not written: as
// objects, ahead of what came meanwhile, counted again.
TEST(LogBuffer, ABlockPutBackComesFirstAgainInItsOrder) {
  LogBuffer buffer;
  for (uint64_t i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      buffer.AddText(MarkedText(0, i), u"an entry");
    } else {
      buffer.AddTail(Marked(0, i));
    }
  }
  LogBlock block;
  buffer.Take(block);
  ASSERT_EQ(block.Size(), 6u);
  EXPECT_EQ(buffer.GetCount(), 0u);
  std::thread([&] { buffer.AddText(MarkedText(1, 6), u"meanwhile"); }).join();
  buffer.PutBack(block, 2);
  EXPECT_EQ(block.Size(), 0u);
  EXPECT_EQ(buffer.GetCount(), 5u);
  std::vector<Mark> marks;
  buffer.Take(block);
  Collect(block, marks);
  EXPECT_EQ(marks, (std::vector<Mark>{{0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 6}}));
  EXPECT_FALSE(block.IsText(0));  // put back as an object
  EXPECT_TRUE(block.IsText(4));
}

// Two threads in turn: each logs once it has seen the other's last record
// added. In every take a record comes after the one it answered.
TEST(LogBuffer, ARecordLoggedAfterAnotherWasAddedIsNeverTakenBeforeIt) {
  LogBuffer buffer;
  constexpr uint64_t kTurns = 20000;
  std::atomic<uint64_t> turn{0};
  std::atomic<bool> done{false};
  std::vector<Mark> taken;
  std::thread taker([&] {
    while (!done.load()) {
      auto block = buffer.TakeAll();
      Collect(block, taken);
    }
  });
  auto player = [&](uint32_t me) {
    for (uint64_t t = me; t < kTurns; t += 2) {
      while (turn.load() != t) std::this_thread::yield();
      buffer.AddTail(Marked(me, t));
      turn.store(t + 1);
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  done.store(true);
  taker.join();
  for (int i = 0; i < 2; ++i) {
    auto block = buffer.TakeAll();
    Collect(block, taken);
  }
  ASSERT_EQ(taken.size(), kTurns);
  for (uint64_t t = 0; t < kTurns; ++t) ASSERT_EQ(taken[t].index, t);
}

TEST(LogBuffer, TheBoundDropsTheOldestWhicheverThreadAddedIt) {
  LogBuffer buffer;
  auto addOn = [&](uint32_t producer, uint64_t index) {
    std::thread([&] { buffer.AddTail(Marked(producer, index)); }).join();
  };
  addOn(1, 0);
  buffer.AddTail(Marked(0, 1));
  addOn(2, 2);
  buffer.AddTail(Marked(0, 3));
  EXPECT_EQ(buffer.GetCount(), 4u);
  EXPECT_EQ(buffer.TrimTo(2), 2u);
  std::vector<Mark> left = Contents(buffer);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].index, 2u);
  EXPECT_EQ(left[1].index, 3u);
  EXPECT_EQ(buffer.GetCount(), 2u);
  EXPECT_EQ(buffer.RemoveHead()->GetTime(), 2u);
  EXPECT_EQ(buffer.GetCount(), 1u);
}

// A failed write puts records back: in front of everything added since, in
// their order, and counted again.
TEST(LogBuffer, RecordsPutBackComeFirstAgain) {
  LogBuffer buffer;
  for (uint64_t i = 0; i < 4; ++i) buffer.AddTail(Marked(0, i));
  LogBuffer::Records block = buffer.TakeAll();
  ASSERT_EQ(block.GetCount(), 4u);
  EXPECT_EQ(buffer.GetCount(), 0u);
  std::vector<LogBuffer::Ptr> first;
  first.push_back(block.TakeAt(0));
  first.push_back(block.TakeAt(0));
  std::thread([&] { buffer.AddTail(Marked(1, 4)); }).join();
  buffer.PutBack(first, block);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(block.IsEmpty());
  EXPECT_EQ(buffer.GetCount(), 5u);
  std::vector<Mark> all;
  auto again = buffer.TakeAll();
  Collect(again, all);
  ASSERT_EQ(all.size(), 5u);
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(all[i].index, i);
  buffer.AddTail(Marked(0, 5));
  buffer.RemoveAll();
  EXPECT_TRUE(buffer.IsEmpty());
  EXPECT_EQ(buffer.RemoveHead(), nullptr);
}

}  // namespace

void RegisterClassesForTests() {}
