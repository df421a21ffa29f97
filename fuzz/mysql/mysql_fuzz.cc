// Feeds arbitrary client and server messages, cut into arbitrary segments,
// through one MySQLConnectionState the way reassembly does: each segment at
// once while the handler consumes them, the rest of the message again when
// the next one begins. The decoder must never read out of bounds, leak or escape a fault.
//
// Input: repeated [direction byte][length byte][bytes...]; the low bit of
// the direction picks request or response, the other bits the segment
// sizes.
//
// With ZQ_FUZZ_PRINT set in the environment every event is also written to
// stdout, one line each, so two builds of the decoder can be shown to give
// the same events for the whole corpus (scripts/decoder-outputs).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/streams.h"

using namespace zq::agents::proto::mysql;

namespace {

void Deliver(MySQLConnectionState& st, bool request, const uint8_t* data, size_t n, uint8_t cuts, PacketTime ts) {
  zq::agents::proto::tcp::stream::tcpStream s;
  size_t pos = 0;
  size_t step = 1 + (cuts & 0x3F);
  while (pos < n) {
    size_t len = std::min(step, n - pos);
    testing::AddSegment(s, testing::Segment(data + pos, data + pos + len), request);
    pos += len;
    step = 1 + ((step * 7 + cuts) % 61);
  }
  // Each segment at once while the handler consumes what it is offered;
  // once it asks for more, the rest is buffered and the whole message
  // offered again while packets go.
  size_t next = 0;
  DecoderResponse res = DecoderResponse::kConsumed;
  zq::agents::proto::tcp::stream::tcpStream held;
  while (next < s.packets.size()) {
    held.packets.assign(1, s.packets[next++]);
    TcpReader r1(&held);
    res = request ? st.OnRequest(ts, r1) : st.OnResponse(ts, r1);
    if (res != DecoderResponse::kConsumed) break;
  }
  if (res != DecoderResponse::kIncomplete || next == s.packets.size()) return;
  for (; next < s.packets.size(); ++next) held.packets.push_back(s.packets[next]);
  for (int i = 0; i < 64 && !held.packets.empty(); ++i) {
    size_t before = held.packets.size();
    TcpReader r(&held);
    if (request) st.OnRequest(ts, r); else st.OnResponse(ts, r);
    if (held.packets.size() >= before) break;
  }
}

// Every field of the event an aggregator or a sample could see.
void Print(const zq::agents::proto::query::QueryEvent& e) {
  std::string tags;
  for (const auto& t : e.Tags()) tags += t.Name + "=" + t.Value + ";";
  std::printf("ts=%lld origin=%.*s conn=%s user=%.*s db=%.*s action=%.*s verb=%.*s id=%016llx dur=%lld "
              "err=%s warn=%u rows=%llu trunc=%d black=%d tags=%s empty=%.*s digest=%.*s text=%s\n",
              static_cast<long long>(e.Timestamp().time_since_epoch().count()),
              static_cast<int>(e.Origin().size()), e.Origin().data(), e.ConnectionId().c_str(),
              static_cast<int>(e.User().size()), e.User().data(), static_cast<int>(e.Database().size()),
              e.Database().data(), static_cast<int>(e.Action().size()), e.Action().data(),
              static_cast<int>(e.Verb().size()), e.Verb().data(), static_cast<unsigned long long>(e.QueryID()),
              static_cast<long long>(e.Duration().count()), e.Error().c_str(), e.Warnings(),
              static_cast<unsigned long long>(e.AffectedRows()), e.DigestIsTruncated(), e.IsBlacklisted(),
              tags.c_str(), static_cast<int>(e.TextEmptyReason().size()), e.TextEmptyReason().data(),
              static_cast<int>(e.Digest().size()), e.Digest().data(), e.Text().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Drained after every message so the decoder's blocking send never waits;
  // reading each event's text exercises the event's accessors too.
  auto events = zq::agents::proto::query::NewQueryEventQueue(1 << 16);
  static const bool print = std::getenv("ZQ_FUZZ_PRINT") != nullptr;
  auto drain = [&] {
    while (auto e = events->try_recv()) {
      if (print) Print(**e);
      else (void)(*e)->Text().size();
    }
  };
  MySQLConnectionState st(std::make_shared<QueueSink>(events));
  size_t i = 0;
  bool lastRequest = false;
  while (i + 2 <= size) {
    uint8_t dir = data[i];
    size_t len = std::min<size_t>(data[i + 1] * 4, size - i - 2);
    bool request = dir & 1;
    if (request && !lastRequest) st.OnReset();
    // A time of capture on every message: the decoder sends no event for a
    // request without one, and events are most of what it does.
    const PacketTime ts = PacketTime{} + std::chrono::seconds(1700000000) + std::chrono::microseconds(i);
    Deliver(st, request, data + i + 2, len, dir >> 1, ts);
    drain();
    lastRequest = request;
    i += 2 + len;
  }
  st.OnClear();
  drain();
  if (print) std::printf("--\n");
  return 0;
}
