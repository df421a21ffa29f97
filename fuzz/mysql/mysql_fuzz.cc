// Feeds arbitrary client and server messages, cut into arbitrary segments,
// through one MySQLConnectionState the way reassembly does: each segment at
// once while the handler consumes them, the rest of the message again when
// the next one begins. The decoder must never read out of bounds, leak or escape a fault.
//
// Input: repeated [direction byte][length byte][bytes...]; the low bit of
// the direction picks request or response, the other bits the segment
// sizes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agents/proto/mysql/connection_state.h"
#include "agents/proto/mysql/testing/streams.h"

using namespace zq::agents::proto::mysql;

namespace {

void Deliver(MySQLConnectionState& st, bool request, const uint8_t* data, size_t n, uint8_t cuts) {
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
    res = request ? st.OnRequest({}, r1) : st.OnResponse({}, r1);
    if (res != DecoderResponse::kConsumed) break;
  }
  if (res != DecoderResponse::kIncomplete || next == s.packets.size()) return;
  for (; next < s.packets.size(); ++next) held.packets.push_back(s.packets[next]);
  for (int i = 0; i < 64 && !held.packets.empty(); ++i) {
    size_t before = held.packets.size();
    TcpReader r(&held);
    if (request) st.OnRequest({}, r); else st.OnResponse({}, r);
    if (held.packets.size() >= before) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Drained after every message so the decoder's blocking send never waits;
  // reading each event's text exercises the event's accessors too.
  auto events = zq::agents::proto::query::NewQueryEventQueue(1 << 16);
  auto drain = [&] {
    while (auto e = events->try_recv()) (void)(*e)->Text().size();
  };
  MySQLConnectionState st(std::make_shared<QueueSink>(events));
  size_t i = 0;
  bool lastRequest = false;
  while (i + 2 <= size) {
    uint8_t dir = data[i];
    size_t len = std::min<size_t>(data[i + 1] * 4, size - i - 2);
    bool request = dir & 1;
    if (request && !lastRequest) st.OnReset();
    Deliver(st, request, data + i + 2, len, dir >> 1);
    drain();
    lastRequest = request;
    i += 2 + len;
  }
  st.OnClear();
  drain();
  return 0;
}
