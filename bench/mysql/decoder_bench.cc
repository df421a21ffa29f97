// The decoder's capture-path cost: one query and its response per cycle,
// as one segment each (the common case), plain and compressed; the framing
// peeks the walk is built on; the cost of one row of a result set that
// arrives in Ethernet-sized segments; and the cost of one event when its
// consumer is another thread, as in the agent.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/handshake.h"
#include "agents/proto/mysql/testing/streams.h"

namespace zq::agents::proto::mysql {
namespace {

using testing::AddSegment;
using testing::Cat;
using testing::Pkt;
using testing::Segment;
using testing::Text;

Segment ResultSet(int rows) {
  Segment col = Pkt(Cat({{3}, Text("def"), {2, 'z', 'q', 2, 't', '1', 2, 't', '1', 2, 'i', 'd', 2, 'i', 'd',
                                                0x0c, 0x3f, 0, 11, 0, 0, 0, 3, 3, 0x42, 0, 0, 0}}));
  Segment out = Cat({Pkt({2}), col, col, Pkt({0xFE, 0, 0, 2, 0})});
  for (int i = 0; i < rows; ++i) out = Cat({out, Pkt(Cat({{2}, Text("42"), {12}, Text("some-value-x")}))});
  return Cat({out, Pkt({0xFE, 0, 0, 2, 0})});
}

// The connection's greeting, login (asking for the compressed protocol
// when `compressed`) and its OK, on a state just made; the login's event
// is taken from `events`.
void LoggedIn(MySQLConnectionState& st, query::QueryEventQueue& events, bool compressed = false) {
  PacketTime t{std::chrono::seconds(1'600'000'000)};
  const uint32_t caps = testing::kClientCaps | (compressed ? kCapCompress : 0);
  for (const auto& [request, bytes] : {std::pair{false, testing::Greeting(false)}, std::pair{true, testing::Login(caps)},
                                       std::pair{false, testing::LoginOk()}}) {
    tcp::stream::tcpStream s;
    AddSegment(s, bytes, request, t);
    TcpReader r(&s);
    request ? st.OnRequest(t, r) : st.OnResponse(t, r);
  }
  while (events.try_recv()) {
  }
}

Segment Frame(const Segment& plain) {
  uLongf n = compressBound(uLong(plain.size()));
  Segment z(n);
  compress(z.data(), &n, plain.data(), uLong(plain.size()));
  z.resize(n);
  uint32_t u = uint32_t(plain.size());
  return Cat({{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), 0, uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16)}, z});
}

void Cycles(benchmark::State& bs, bool compressed, int rows) {
  auto events = query::NewQueryEventQueue();
  size_t n = 0;
  MySQLConnectionState st(std::make_shared<QueueSink>(events));
  LoggedIn(st, *events, compressed);
  if (st.protocol() != (compressed ? MySQLProtocol::kCompressed : MySQLProtocol::kUnknown)) {
    bs.SkipWithError("the login did not set the protocol");
    return;
  }
  Segment q = Pkt(Cat({{3}, Text("SELECT id, name FROM t1 WHERE id = 42")}));
  Segment resp = ResultSet(rows);
  if (compressed) {
    q = Cat({{uint8_t(q.size()), 0, 0, 0, 0, 0, 0}, q});
    resp = Frame(resp);
  }
  tcp::stream::tcpStream req, rsp;
  AddSegment(req, q, true);
  AddSegment(rsp, resp, false);
  PacketTime t{std::chrono::seconds(1'700'000'000)};
  for (auto _ : bs) {
    st.OnReset();
    TcpReader r1(&req);
    benchmark::DoNotOptimize(st.OnRequest(t, r1));
    t += std::chrono::microseconds(10);
    TcpReader r2(&rsp);
    benchmark::DoNotOptimize(st.OnResponse(t, r2));
    while (events->try_recv()) ++n;  // the consumer's side, kept off the clock's critical path
  }
  if (n != size_t(bs.iterations())) bs.SkipWithError("cycles were lost");
  bs.SetItemsProcessed(bs.iterations());
  bs.SetBytesProcessed(int64_t(bs.iterations()) * int64_t(q.size() + resp.size()));
}

void BM_PlainCycle(benchmark::State& s) { Cycles(s, false, int(s.range(0))); }
void BM_CompressedCycle(benchmark::State& s) { Cycles(s, true, int(s.range(0))); }
BENCHMARK(BM_PlainCycle)->Arg(1)->Arg(100);
BENCHMARK(BM_CompressedCycle)->Arg(1)->Arg(100);

void BM_PeekAndSkip(benchmark::State& bs) {
  tcp::stream::tcpStream s;
  Segment rs = ResultSet(100);
  AddSegment(s, Segment(rs.begin(), rs.begin() + long(rs.size() / 2)));
  AddSegment(s, Segment(rs.begin() + long(rs.size() / 2), rs.end()));
  for (auto _ : bs) {
    TcpReader r(&s);
    MySQLPacketType t;
    size_t n = 0;
    while (PeekPktType(r, &t) == Errc::kOk && SkipPacket(r) != 0) ++n;
    benchmark::DoNotOptimize(n);
  }
  bs.SetBytesProcessed(int64_t(bs.iterations()) * int64_t(rs.size()));
}
BENCHMARK(BM_PeekAndSkip);

// One response of `rows` rows cut into 1448-byte segments, as a real
// capture has it: the per-row cost of the response walk.
void BM_ResultRow(benchmark::State& bs) {
  const int rows = int(bs.range(0));
  auto events = query::NewQueryEventQueue();
  MySQLConnectionState st(std::make_shared<QueueSink>(events));
  LoggedIn(st, *events);
  tcp::stream::tcpStream req;
  AddSegment(req, Pkt(Cat({{3}, Text("SELECT c FROM sbtest1 WHERE id BETWEEN 1 AND 100")})), true);
  const Segment resp = ResultSet(rows);
  constexpr size_t kSegment = 1448;
  PacketTime t{std::chrono::seconds(1'700'000'000)};
  size_t n = 0;
  for (auto _ : bs) {
    bs.PauseTiming();
    tcp::stream::tcpStream rsp;
    for (size_t at = 0; at < resp.size(); at += kSegment) {
      AddSegment(rsp, Segment(resp.begin() + long(at), resp.begin() + long(std::min(resp.size(), at + kSegment))));
    }
    st.OnReset();
    TcpReader r1(&req);
    st.OnRequest(t, r1);
    bs.ResumeTiming();
    t += std::chrono::microseconds(10);
    TcpReader r2(&rsp);
    benchmark::DoNotOptimize(st.OnResponse(t, r2));
    while (events->try_recv()) ++n;
  }
  if (n != size_t(bs.iterations())) bs.SkipWithError("cycles were lost");
  bs.SetItemsProcessed(bs.iterations() * rows);
  bs.SetBytesProcessed(int64_t(bs.iterations()) * int64_t(resp.size()));
}
BENCHMARK(BM_ResultRow)->Arg(100)->Arg(1000);

// Statement and OK reply, the event drained and released by a consumer
// thread: building, queueing and freeing one event across threads. The
// consumer takes one event at a time (as the fan-out does) or whatever is
// queued in one go (Batched, as the replay tool does).
void HandOff(benchmark::State& bs, bool batches) {
  auto events = query::NewQueryEventQueue();
  MySQLConnectionState st(std::make_shared<QueueSink>(events));
  LoggedIn(st, *events);  // before the consumer runs: the login's event is not counted
  std::atomic<size_t> n{0};
  std::thread consumer([&] {
    if (batches) {
      std::vector<query::QueryEventPtr> batch;
      batch.reserve(events->capacity());
      while (events->recv_many(batch, events->capacity()) > 0) {
        n.fetch_add(batch.size(), std::memory_order_relaxed);
        batch.clear();
      }
    } else {
      while (auto ev = events->recv()) n.fetch_add(1, std::memory_order_relaxed);
    }
  });
  tcp::stream::tcpStream req, rsp;
  AddSegment(req, Pkt(Cat({{3}, Text("SELECT c FROM sbtest1 WHERE id=4242")})), true);
  AddSegment(rsp, Pkt({0, 0, 0, 2, 0, 0, 0}, 1));
  PacketTime t{std::chrono::seconds(1'700'000'000)};
  for (auto _ : bs) {
    st.OnReset();
    TcpReader r1(&req);
    benchmark::DoNotOptimize(st.OnRequest(t, r1));
    t += std::chrono::microseconds(10);
    TcpReader r2(&rsp);
    benchmark::DoNotOptimize(st.OnResponse(t, r2));
  }
  events->close();
  consumer.join();
  if (n.load() != size_t(bs.iterations())) bs.SkipWithError("events were lost");
  bs.SetItemsProcessed(bs.iterations());
}
void BM_EventHandOff(benchmark::State& bs) { HandOff(bs, false); }
void BM_EventHandOffBatched(benchmark::State& bs) { HandOff(bs, true); }
BENCHMARK(BM_EventHandOff)->UseRealTime();
BENCHMARK(BM_EventHandOffBatched)->UseRealTime();

}  // namespace
}  // namespace zq::agents::proto::mysql

BENCHMARK_MAIN();
