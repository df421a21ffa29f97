#include "agents/proto/pcap/pkt/payload_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "core/sync/chan.h"

namespace zq::agents::proto::pcap::pkt {
namespace {

TEST(PayloadPool, SizesRoundUpToTheirClass) {
  struct Case {
    size_t n;
    int cls;
    size_t capacity;
  };
  const Case cases[] = {
      {0, 0, 256},           {1, 0, 256},        {256, 0, 256},        {257, 1, 384},
      {384, 1, 384},         {385, 2, 512},      {1448, 5, 1536},      {1537, 6, 2048},
      {49152, 15, 49152},    {49153, 16, 65536}, {65536, 16, 65536},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadPool::ClassOf(c.n), c.cls) << c.n;
    EXPECT_EQ(PayloadPool::ClassSize(c.cls), c.capacity) << c.n;
  }
  EXPECT_EQ(PayloadPool::ClassOf(65537), PayloadPool::kClasses);  // made to measure
  // Every class holds what it is chosen for, with at most a third to spare.
  for (size_t n = 1; n <= PayloadPool::kLargest; n += 97) {
    const size_t cap = PayloadPool::ClassSize(PayloadPool::ClassOf(n));
    EXPECT_GE(cap, n);
    if (n > PayloadPool::kSmallest) {
      EXPECT_LE(cap, n + n / 2) << n;
    }
  }
}

TEST(PayloadPool, AReleasedBufferIsReusedForItsClassOnly) {
  auto pool = PayloadPool::New();
  auto a = pool->Take(1000);
  uint8_t* first = a.get();
  auto copy = a;  // copies share the buffer: it goes back after the last
  a.reset();
  EXPECT_EQ(pool->WaitingBytes(), 0u);
  copy.reset();
  EXPECT_EQ(pool->WaitingBytes(), 1024u);
  auto other = pool->Take(100);  // another class: a new buffer
  EXPECT_NE(other.get(), first);
  auto again = pool->Take(900);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(pool->WaitingBytes(), 0u);
  // Made to measure: never kept.
  auto big = pool->Take(PayloadPool::kLargest + 1);
  std::memset(big.get(), 0x5a, PayloadPool::kLargest + 1);
  big.reset();
  EXPECT_EQ(pool->WaitingBytes(), 0u);
}

TEST(PayloadPool, KeepsAtMostItsBound) {
  auto pool = PayloadPool::New();
  std::vector<std::shared_ptr<uint8_t>> out;
  const size_t n = PayloadPool::kKeptBytes / PayloadPool::kLargest + 10;
  for (size_t i = 0; i < n; ++i) out.push_back(pool->Take(PayloadPool::kLargest));
  out.clear();
  EXPECT_EQ(pool->WaitingBytes(), PayloadPool::kKeptBytes);
}

TEST(PayloadPool, BuffersOutliveThePoolAndComeBackFromOtherThreads) {
  std::shared_ptr<uint8_t> kept;
  {
    auto pool = PayloadPool::New();
    kept = pool->Take(10);
  }
  kept.get()[0] = 1;  // the pool is still alive through its buffer
  kept.reset();

  // A decoder thread saves segments, a worker releases them, the decoder
  // reuses what came back.
  auto pool = PayloadPool::New();
  core::sync::Chan<std::shared_ptr<uint8_t>> ch(64);
  std::thread worker([&] {
    while (auto b = ch.recv()) {
      EXPECT_EQ((*b).get()[0], 0x42);
    }
  });
  for (int i = 0; i < 5000; ++i) {
    auto b = pool->Take(size_t(i % 3000));
    b.get()[0] = 0x42;
    ASSERT_TRUE(ch.send(std::move(b)));
  }
  ch.close();
  worker.join();
  const size_t waiting = pool->WaitingBytes();
  EXPECT_GT(waiting, 0u);
  EXPECT_LE(waiting, PayloadPool::kKeptBytes);
  // What came back from the worker serves the decoder again.
  auto again = pool->Take(1000);
  EXPECT_EQ(pool->WaitingBytes(), waiting - PayloadPool::ClassSize(PayloadPool::ClassOf(1000)));
}

TEST(PayloadPool, SavedPacketsOwnTheirCopy) {
  uint8_t wire[1500];
  for (size_t i = 0; i < sizeof wire; ++i) wire[i] = uint8_t(i * 7);
  for (size_t n : {size_t(0), size_t(1), size_t(1448), sizeof wire}) {
    TcpPacket p;
    p.Payload = std::span<const uint8_t>(wire, n);
    p.Save();
    ASSERT_TRUE(p.Saved);
    ASSERT_EQ(p.Payload.size(), n);
    if (n > 0) {
      EXPECT_NE(p.Payload.data(), wire);
    }
    TcpPacket q = p;  // shares the saved bytes
    p.DropPayload();
    EXPECT_EQ(std::memcmp(q.Payload.data(), wire, n), 0) << n;
  }
}

}  // namespace
}  // namespace zq::agents::proto::pcap::pkt
