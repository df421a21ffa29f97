#include "agents/proto/mysql/sink/event_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/mysql/codec/statement/renderer.h"
#include "agents/proto/mysql/sink/event_sink.h"
#include "core/sync/chan.h"
#include "core/sync/hand_off.h"

namespace zq::agents::proto::mysql {
namespace {

void fill(QueryEvent& e, std::string text) {
  e.query = 42;
  e.database = SharedText("db");
  e.origin = SharedText("10.0.0.1");
  e.user = SharedText("app");
  e.action = SharedText("query");
  e.verb = "select";
  e.TakeText(text);
  e.digest = "select c from sbtest1 where id = ?";
  e.tags.push_back({"app", "web"});
  e.timestamp = query::Time(std::chrono::seconds(5));
  e.duration = std::chrono::milliseconds(3);
  e.affectedRows = 7;
  e.warnings = 1;
  e.connectionId = 9;
  e.errors = 1064;
  e.flags = kStatusQueryWasSlow;
  e.blacklist = e.truncated = e.slowByDuration = true;
  e.textEmptyReason = SharedText("sensitive-data");
}

TEST(EventPool, ARecycledEventIsAFreshOneWithItsBuffers) {
  auto pool = EventPool::New();
  auto e = pool->Take();
  const QueryEvent* first = e.get();
  fill(*e, std::string(200, 'q'));
  EXPECT_EQ(e->Text(), std::string(200, 'q'));
  const size_t digestCapacity = e->digest.capacity();
  e.reset();
  EXPECT_EQ(pool->Waiting(), 1u);

  auto again = pool->Take();
  ASSERT_EQ(again.get(), first);
  EXPECT_EQ(pool->Waiting(), 0u);
  const QueryEvent fresh;
  EXPECT_EQ(again->QueryID(), fresh.QueryID());
  EXPECT_EQ(again->Database(), fresh.Database());
  EXPECT_EQ(again->Origin(), fresh.Origin());
  EXPECT_EQ(again->User(), fresh.User());
  EXPECT_EQ(again->Action(), fresh.Action());
  EXPECT_EQ(again->Verb(), fresh.Verb());
  EXPECT_EQ(again->Text(), fresh.Text());
  EXPECT_TRUE(again->TextIsEmpty());
  EXPECT_EQ(again->Digest(), fresh.Digest());
  EXPECT_TRUE(again->Tags().empty());
  EXPECT_EQ(again->Timestamp(), fresh.Timestamp());
  EXPECT_EQ(again->Duration(), fresh.Duration());
  EXPECT_EQ(again->AffectedRows(), 0u);
  EXPECT_EQ(again->Warnings(), 0u);
  EXPECT_EQ(again->ConnectionId(), "");
  EXPECT_EQ(again->Error(), "");
  EXPECT_FALSE(again->SlowQueryFlag());
  EXPECT_FALSE(again->IsBlacklisted());
  EXPECT_FALSE(again->DigestIsTruncated());
  EXPECT_EQ(again->TextEmptyReason(), "");
  EXPECT_FALSE(again->HasLazyText());
  // The buffers stay for the next statement.
  EXPECT_EQ(again->digest.capacity(), digestCapacity);
  std::string spare = "next statement";
  again->TakeText(spare);
  EXPECT_EQ(again->Text(), "next statement");
  EXPECT_GE(spare.capacity(), 200u);  // the previous text's buffer came back
}

// An event is taken naming a connection: a recycled one that named the
// same texts keeps their bytes, one that named others names the new ones,
// and its own text buffer comes back for the next statement however it was
// named.
TEST(EventPool, ARecycledEventNamesWhomItIsTakenFor) {
  auto pool = EventPool::New();
  const SharedText db("shop"), origin("10.0.0.7:4242"), user("app"), otherUser("bob");
  auto e = pool->Take({db, origin, user});
  const QueryEvent* node = e.get();
  EXPECT_TRUE(e->database.SameBytes(db));
  EXPECT_TRUE(e->origin.SameBytes(origin));
  EXPECT_TRUE(e->user.SameBytes(user));
  std::string t(300, 's');
  e->TakeText(t);
  e.reset();

  e = pool->Take({db, origin, otherUser});
  ASSERT_EQ(e.get(), node);
  EXPECT_TRUE(e->database.SameBytes(db));
  EXPECT_EQ(e->User(), "bob");
  EXPECT_TRUE(e->user.SameBytes(otherUser));
  EXPECT_TRUE(e->TextIsEmpty()) << "the last text does not come back with the event";
  EXPECT_EQ(e->Text(), "");
  std::string next = "select 2";
  e->TakeText(next);
  EXPECT_EQ(e->Text(), "select 2");
  EXPECT_GE(next.capacity(), 300u) << "the buffer of the text before is handed back";
  e.reset();

  e = pool->Take();
  ASSERT_EQ(e.get(), node);
  EXPECT_EQ(e->Database(), "");
  EXPECT_EQ(e->Origin(), "");
  EXPECT_EQ(e->User(), "");
  EXPECT_EQ(e->user.Shared(), nullptr) << "no one named: no text kept";
  std::string none;
  e->TakeText(none);
  EXPECT_TRUE(e->TextIsEmpty());
  EXPECT_EQ(e->text.Shared(), nullptr);
}

// A text still held when its event is recycled stays as it was, through
// any number of reuses.
TEST(EventPool, AHeldTextOutlivesTheReusesOfItsEvent) {
  auto pool = EventPool::New();
  auto e = pool->Take();
  std::string t = "select 1";
  e->TakeText(t);
  e.reset();
  e = pool->Take();
  std::string t2 = "select 2";
  e->TakeText(t2);  // into the buffer kept from the first use
  const SharedText held = e->text;
  e.reset();
  for (const char* next : {"select 3", "select 4"}) {
    e = pool->Take();
    EXPECT_TRUE(e->TextIsEmpty());
    std::string s = next;
    e->TakeText(s);
    EXPECT_EQ(e->Text(), next);
    EXPECT_FALSE(e->text.SameBytes(held));
    e.reset();
  }
  EXPECT_EQ(held.str(), "select 2");
}

// A lazy text spends its event's once-guard: the event's next use renders
// its own text, and a use without one reads the plain text again.
TEST(EventPool, ARecycledEventRendersItsOwnLazyText) {
  auto pool = EventPool::New();
  auto e = pool->Take();
  const QueryEvent* node = e.get();
  e->SetUncookedText(std::make_unique<statement::StringStringer>("select 1"));
  EXPECT_EQ(e->Text(), "select 1");
  e.reset();

  e = pool->Take();
  ASSERT_EQ(e.get(), node);
  EXPECT_FALSE(e->HasLazyText());
  e->SetUncookedText(std::make_unique<statement::StringStringer>("select 2"));
  EXPECT_FALSE(e->TextIsEmpty()) << "not rendered yet";
  EXPECT_EQ(e->Text(), "select 2");
  e.reset();

  e = pool->Take();
  ASSERT_EQ(e.get(), node);
  EXPECT_TRUE(e->TextIsEmpty());
  std::string plain = "select 3";
  e->TakeText(plain);
  EXPECT_EQ(e->Text(), "select 3");
}

TEST(EventPool, SharedTextBytesStayWithWhoeverStillHoldsThem) {
  auto pool = EventPool::New();
  auto e = pool->Take();
  std::string t = "select 1";
  e->TakeText(t);
  const SharedText kept = e->text;
  e.reset();
  auto again = pool->Take();
  std::string other = "select 2";
  again->TakeText(other);
  EXPECT_EQ(kept.str(), "select 1");
  EXPECT_EQ(again->Text(), "select 2");
}

// Consumers keep copies of the texts and let them go later on other
// threads, while the decoder recycles the events and writes the next texts
// into the buffers that come back. A buffer is written again only after
// every holder is done reading it: each holder sees its own bytes intact,
// and ThreadSanitizer sees the last reader's release ordered before the
// next write.
TEST(EventPool, TextsHeldAcrossThreadsStayIntactWhileTheirBuffersAreReused) {
  auto pool = EventPool::New();
  core::sync::Chan<std::shared_ptr<QueryEvent>> events(16);
  core::sync::Chan<SharedText> held(64);
  std::atomic<size_t> intact{0};
  auto expected = [](size_t i) { return "select " + std::to_string(i) + std::string(i % 97, '.'); };
  std::thread consumer([&] {
    while (auto ev = events.recv()) {
      SharedText copy = (*ev)->text;  // kept past the event's release
      ev->reset();
      if (!held.send(std::move(copy))) break;
    }
    held.close();
  });
  std::thread reader([&] {
    while (auto t = held.recv()) {
      const std::string& bytes = t->str();
      // "select N" followed by N % 97 dots: a reused buffer shows as
      // another statement's bytes.
      const size_t n = std::stoul(bytes.substr(7));
      if (bytes == expected(n)) intact.fetch_add(1, std::memory_order_relaxed);
    }
  });
  constexpr size_t kEvents = 5000;
  std::string spare;
  for (size_t i = 0; i < kEvents; ++i) {
    auto e = pool->Take();
    spare.clear();
    spare += expected(i);
    e->TakeText(spare);
    events.send(std::move(e));
  }
  events.close();
  consumer.join();
  reader.join();
  EXPECT_EQ(intact.load(), kEvents);
}

// After a burst of events with large buffers the pool keeps a bounded
// number of bytes, however many events come back and on whichever thread
// they are let go: buffers beyond the kept capacity go at once, and once
// the waiting events keep kKeptBytes the rest come back without buffers,
// or not at all once even a bare node would not fit.
// The bound is checked on the buffers themselves, by taking every waiting
// event again and adding up what it kept.
TEST(EventPool, WaitingEventsKeepBoundedBytesAfterABurst) {
  struct Case {
    const char* name;
    size_t events;
    size_t textBytes;    // the text and the digest each
    bool otherThread;    // let go on another thread than the taker
    size_t wantWaiting;  // events waiting afterwards; 0: as many as the bytes allow
  };
  const size_t big = EventPool::kKeptCapacity - 4096;  // kept one by one, not all together
  const Case cases[] = {
      {"beyond the kept capacity", 16, 4 * EventPool::kKeptCapacity, false, 16},
      {"beyond the kept capacity, other thread", 16, 4 * EventPool::kKeptCapacity, true, 16},
      {"many just below it", 400, big, false, 0},
      {"many just below it, other thread", 400, big, true, 0},
      {"more events than are kept", EventPool::kKept + 100, 10, false, EventPool::kKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = EventPool::New();
    std::vector<std::shared_ptr<QueryEvent>> burst;
    for (size_t i = 0; i < c.events; ++i) {
      auto e = pool->Take();
      std::string t(c.textBytes, 't');
      e->TakeText(t);
      e->digest.assign(c.textBytes, 'd');
      e->verb = "select";
      burst.push_back(std::move(e));
    }
    if (c.otherThread) {
      std::thread([&] { burst.clear(); }).join();
    } else {
      burst.clear();
    }
    const size_t waiting = pool->Waiting();
    if (c.wantWaiting != 0) {
      EXPECT_EQ(waiting, c.wantWaiting);
    } else {
      EXPECT_GT(waiting, 0u);
      EXPECT_LT(waiting, c.events);
    }
    EXPECT_LE(pool->WaitingBytes(), EventPool::kKeptBytes);
    size_t kept = 0;
    for (size_t i = 0; i < waiting; ++i) {
      auto e = pool->Take();
      EXPECT_TRUE(e->TextIsEmpty());
      EXPECT_EQ(e->Digest(), "");
      std::string spare = "s";
      e->TakeText(spare);
      kept += spare.capacity() + e->digest.capacity() + e->verb.capacity();
      burst.push_back(std::move(e));
    }
    EXPECT_LE(kept, EventPool::kKeptBytes);
    EXPECT_EQ(pool->Waiting(), 0u);
  }
}

TEST(EventPool, WeakReferencesHoldTheEventBack) {
  auto pool = EventPool::New();
  auto e = pool->Take();
  std::weak_ptr<QueryEvent> w = e;
  e.reset();
  EXPECT_TRUE(w.expired());
  EXPECT_EQ(pool->Waiting(), 0u);
  w.reset();
  EXPECT_EQ(pool->Waiting(), 1u);
}

TEST(EventPool, EventsOutliveTheirPoolsOwner) {
  auto pool = EventPool::New();
  auto e = pool->Take();
  std::weak_ptr<EventPool> wp = pool;
  pool.reset();
  EXPECT_FALSE(wp.expired());  // the event keeps it
  std::thread([ev = std::move(e)]() mutable { ev.reset(); }).join();
  EXPECT_TRUE(wp.expired());
}

TEST(EventPool, EventsComeBackFromConsumerThreads) {
  auto pool = EventPool::New();
  core::sync::Chan<std::shared_ptr<const query::QueryEvent>> ch(64);
  std::vector<std::thread> consumers;
  std::atomic<size_t> seen{0};
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      while (auto ev = ch.recv()) {
        std::shared_ptr<const query::QueryEvent> copy = *ev;  // a second holder, released first
        if ((*ev)->Digest() == "d" && copy->Text() == "t") seen.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::set<const QueryEvent*> distinct;
  constexpr size_t kEvents = 20000;
  for (size_t i = 0; i < kEvents; ++i) {
    auto e = pool->Take();
    distinct.insert(e.get());
    std::string t = "t";
    e->TakeText(t);
    e->digest = std::string("d");
    ch.send(std::move(e));
  }
  ch.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(seen.load(), kEvents);
  EXPECT_EQ(pool->Waiting(), distinct.size());
  // Reuse bounds the events made by those in flight (queue, consumers),
  // not by those sent.
  EXPECT_LT(distinct.size(), 1000u);
}


// The decoders' way: events from each producer thread's own pool, handed
// to the queue in batches by the sink inside a hand-off scope, taken in
// batches by a consumer that lets them go on its thread, so that they
// travel back to their pools while their producers take more. Every event
// arrives whole, each producer's in its order, and reuse bounds the events
// made by those in flight.
TEST(EventPool, BatchedHandOffsAndReturnsBetweenThreads) {
  constexpr int kProducers = 3;
  constexpr uint64_t kEvents = 20000;
  auto queue = query::NewQueryEventQueue(256);
  auto sink = std::make_shared<QueueSink>(queue);
  std::vector<std::shared_ptr<EventPool>> pools;
  for (int p = 0; p < kProducers; ++p) pools.push_back(EventPool::New());
  std::vector<size_t> made(kProducers, 0);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::set<const QueryEvent*> distinct;
      core::sync::HandOffScope scope;
      for (uint64_t i = 0; i < kEvents; ++i) {
        auto e = pools[p]->Take();
        distinct.insert(e.get());
        std::string t = std::to_string(i);
        e->TakeText(t);
        e->query = uint64_t(p);
        e->digest = "d";
        sink->SendQuery(std::move(e));
        if (i % 500 == 499) core::sync::FlushHandOffs();  // a capture loop's wait
      }
      made[p] = distinct.size();
    });
  }
  std::vector<uint64_t> next(kProducers, 0);
  uint64_t got = 0;
  std::vector<query::QueryEventPtr> batch;
  batch.reserve(128);
  while (got < kProducers * kEvents) {
    batch.clear();
    ASSERT_GT(queue->recv_many(batch, 128), 0u);
    for (auto& ev : batch) {
      const uint64_t p = ev->QueryID();
      ASSERT_LT(p, uint64_t(kProducers));
      ASSERT_EQ(ev->Text(), std::to_string(next[p])) << "producer " << p;
      ASSERT_EQ(ev->Digest(), "d");
      ++next[p];
      ev.reset();  // back to its pool from this thread
    }
    got += batch.size();
  }
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) EXPECT_LT(made[p], 2000u) << "producer " << p;
}

}  // namespace
}  // namespace zq::agents::proto::mysql
