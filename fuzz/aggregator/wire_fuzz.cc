// Bytes reaching the aggregator listener are untrusted. Properties: the
// readers never crash or read out of bounds, whatever the input and however
// a stream is cut; and a frame they accept, encoded again by the agent's
// encoder, gives back exactly the same bytes (the two sides agree on the
// format).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/aggregator/frame_encoding.h"
#include "tools/zq-aggregator-listen/wire_reader.h"

namespace {

using zq::tools::aggrlisten::Point;

void RoundTrip(std::span<const uint8_t> frame, const std::vector<Point>& points) {
  if (points.empty()) return;  // the encoder never writes an empty frame
  std::vector<zq::core::telemetry::Observation> obs;
  for (const Point& p : points) {
    obs.push_back({p.host, p.name, p.value, static_cast<uint8_t>(p.type),
                   zq::core::ts::Ts(*p.timestamp), 0});
  }
  std::vector<uint8_t> buf(frame.size());
  auto f = zq::core::aggregator::encodeObservationsBinbuf(obs, buf);
  if (f.consumed != obs.size() || f.bytes.size() != frame.size() ||
      std::memcmp(f.bytes.data(), frame.data(), frame.size()) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<Point> points;
  if (!zq::tools::aggrlisten::ReadFrame(in, points)) RoundTrip(in, points);

  points.clear();
  zq::tools::aggrlisten::ReadTextDatagram(
      std::string_view(reinterpret_cast<const char*>(data), size), points);

  // The same bytes as a stream, cut at a point the input chooses.
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  zq::tools::aggrlisten::StreamReader whole, pieces;
  std::vector<Point> a, b;
  whole.Feed(in, a);
  pieces.Feed(in.first(cut), b);
  pieces.Feed(in.subspan(cut), b);
  if (a.size() != b.size() || whole.broken() != pieces.broken()) std::abort();
  return 0;
}
