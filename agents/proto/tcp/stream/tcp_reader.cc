/*
 * Implements TcpReader's out-of-line paths: reads, peeks, seeks and stats that leave the current
 * packet, delimiter searches, packet dropping and the stream checks. walk is the shared engine. It
 * follows the readable run, optionally copying, and reports where it stopped. Callers commit that
 * end position only when the whole request was met, so a short read leaves the reader where it
 * was. find scans the same run for a delimiter, and ReadBytes, SkipBytes and ReadCString then walk
 * exactly that distance.
 */
#include "agents/proto/tcp/stream/tcp_reader.h"

#include "process/fault.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace zq::agents::proto::tcp::stream {
namespace {

// Payload sizes are taken as 32-bit, matching the 32-bit offsets of a position.
inline uint32_t payloadLen(const pcap::pkt::TcpPacket& p) { return uint32_t(p.Payload.size()); }

// Caps a buffer size at UINT32_MAX instead of letting the cast wrap to a small count.
inline uint32_t clampCount(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : uint32_t(n);
}

}  // namespace

// end starts at the current position, so an empty or zero-length walk reports no movement.
// Example: contiguous packets of 10 and 5 bytes, position (0,8), want 4: 2 bytes come from the
// first and 2 from the second, end is (1,2), result 4.
uint32_t TcpReader::walk(uint32_t want, uint8_t* dst, Pos& end) const {
  end = {ix_, offset_};
  if (stream_ == nullptr || want == 0) return 0;
  const auto& pk = stream_->packets;
  if (ix_ >= pk.size()) return 0;
  const auto& first = pk[ix_];
  const uint32_t len = payloadLen(first);
  uint32_t got = 0;
  if (offset_ < len) {
    got = std::min(want, len - offset_);
    if (dst) std::memcpy(dst, first.Payload.data() + offset_, got);
    end.offset = offset_ + got;
  }
  // A change of AckSeq or a gap in Seq ends the run. The uint32 additions make Seq continuity hold
  // across wraparound.
  const uint32_t ack = first.AckSeq;
  uint32_t expectSeq = first.Seq + len;
  for (size_t j = size_t(ix_) + 1; j < pk.size() && got < want; ++j) {
    const auto& q = pk[j];
    if (q.AckSeq != ack || q.Seq != expectSeq) break;
    const uint32_t qlen = payloadLen(q);
    const uint32_t take = std::min(want - got, qlen);
    if (dst) std::memcpy(dst + got, q.Payload.data(), take);
    got += take;
    // end names the last packet touched; a packet taken whole leaves (j, its length), and an empty
    // packet in the run leaves (j, 0).
    end = {uint32_t(j), take};
    expectSeq = q.Seq + qlen;
  }
  return got;
}

// The distance is counted from the position. Example: 3 unread bytes with no delimiter, then a
// contiguous packet whose delimiter is its second byte: dist becomes 3 and 4 is returned.
std::optional<uint32_t> TcpReader::find(uint8_t delim) const {
  if (stream_ == nullptr) return std::nullopt;
  const auto& pk = stream_->packets;
  if (ix_ >= pk.size()) return std::nullopt;
  const auto& first = pk[ix_];
  const uint32_t len = payloadLen(first);
  uint32_t dist = 0;
  if (offset_ < len) {
    const uint8_t* b = first.Payload.data() + offset_;
    const void* hit = std::memchr(b, delim, len - offset_);
    if (hit) return uint32_t(static_cast<const uint8_t*>(hit) - b);
    dist = len - offset_;
  }
  const uint32_t ack = first.AckSeq;
  uint32_t expectSeq = first.Seq + len;
  for (size_t j = size_t(ix_) + 1; j < pk.size(); ++j) {
    const auto& q = pk[j];
    if (q.AckSeq != ack || q.Seq != expectSeq) break;
    const uint32_t qlen = payloadLen(q);
    if (qlen > 0) {
      const void* hit = std::memchr(q.Payload.data(), delim, qlen);
      if (hit) return dist + uint32_t(static_cast<const uint8_t*>(hit) - q.Payload.data());
    }
    dist += qlen;
    expectSeq = q.Seq + qlen;
  }
  return std::nullopt;
}

// True only in the stream's last packet with nothing unread; a fully read earlier packet is not
// the end.
bool TcpReader::atEnd() const {
  if (stream_ == nullptr) return true;
  const auto& pk = stream_->packets;
  if (ix_ >= pk.size()) return true;
  return ix_ + 1 == pk.size() && offset_ >= payloadLen(pk[ix_]);
}

// On kNeedMore the bytes found are still copied into buf, but the position is not committed.
ReadResult TcpReader::readAcross(std::span<uint8_t> buf) {
  const uint32_t want = clampCount(buf.size());
  Pos end;
  const uint32_t got = walk(want, buf.data(), end);
  if (got < want) return {got, ReadStatus::kNeedMore};
  ix_ = end.ix;
  offset_ = end.offset;
  return {got, ReadStatus::kOk};
}

ReadResult TcpReader::peekAcross(std::span<uint8_t> buf) const {
  const uint32_t want = clampCount(buf.size());
  Pos end;
  const uint32_t got = walk(want, buf.data(), end);
  return {got, got < want ? ReadStatus::kNeedMore : ReadStatus::kOk};
}

std::optional<uint8_t> TcpReader::ReadByte() {
  uint8_t b;
  if (!Read(std::span<uint8_t>(&b, 1)).ok()) return std::nullopt;
  return b;
}

// For n == 0 this reports end-of-stream as none and otherwise 0. bytes holds any uint8_t count (at
// most 255). Only the first eight bytes are folded, bytes[0] lowest: {0x34, 0x12} gives 0x1234.
std::optional<uint64_t> TcpReader::ReadUnsignedInt_le(uint8_t n) {
  if (n == 0) {
    if (atEnd()) return std::nullopt;
    return 0;
  }
  uint8_t bytes[256];
  if (!Read(std::span<uint8_t>(bytes, n)).ok()) return std::nullopt;
  uint64_t v = 0;
  for (int i = std::min<int>(n, 8) - 1; i >= 0; --i) v = v << 8 | bytes[i];
  return v;
}

// packetsRemaining counts from the current packet but leaves it out once fully read. Example: 3
// packets at (1, end of packet 1) gives 3-1-1 = 1.
PayloadStatsResult TcpReader::statsAcross() const {
  if (stream_ == nullptr || ix_ >= stream_->packets.size()) return {0, 0, 0};
  const auto& pk = stream_->packets;
  const auto& first = pk[ix_];
  const uint32_t len = payloadLen(first);
  const uint32_t unread = offset_ < len ? len - offset_ : 0;
  PayloadStatsResult r{uint32_t(pk.size()) - ix_ - (unread == 0 ? 1u : 0u), unread > 0 ? 1u : 0u,
                       unread};
  uint32_t expectSeq = first.Seq + len;
  for (size_t j = size_t(ix_) + 1; j < pk.size(); ++j) {
    const auto& q = pk[j];
    if (q.AckSeq != first.AckSeq || q.Seq != expectSeq) break;
    r.readablePackets++;
    r.readableBytes += payloadLen(q);
    expectSeq = q.Seq + payloadLen(q);
  }
  return r;
}

// find has shown dist+1 bytes readable, so this Read moves the position past the delimiter.
std::optional<std::string> TcpReader::ReadBytes(uint8_t delim) {
  const auto dist = find(delim);
  if (!dist) return std::nullopt;
  std::string out(size_t(*dist) + 1, '\0');
  Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return out;
}

uint32_t TcpReader::SkipBytes(uint8_t delim) {
  const auto dist = find(delim);
  if (!dist) return 0;
  Pos end;
  walk(*dist + 1, nullptr, end);
  ix_ = end.ix;
  offset_ = end.offset;
  return *dist + 1;
}

// The first walk copies the text; the second, from the same start, is one byte longer so that end
// lands past the zero byte.
std::optional<std::string> TcpReader::ReadCString(bool takeAll) {
  const auto dist = find(0);
  Pos end;
  if (dist) {
    std::string out(*dist, '\0');
    walk(*dist, reinterpret_cast<uint8_t*>(out.data()), end);
    walk(*dist + 1, nullptr, end);
    ix_ = end.ix;
    offset_ = end.offset;
    return out;
  }
  if (!takeAll) return std::nullopt;
  // Walking UINT32_MAX bytes only measures the run, since nothing is copied; the second walk then
  // fills the string.
  const uint32_t avail = walk(std::numeric_limits<uint32_t>::max(), nullptr, end);
  std::string out(avail, '\0');
  walk(avail, reinterpret_cast<uint8_t*>(out.data()), end);
  ix_ = end.ix;
  offset_ = end.offset;
  return out;
}

// From the start, the position is reset before walking, so a failed seek leaves it at the start. A
// negative offset becomes a large unsigned count.
ReadResult TcpReader::seekAcross(int64_t offset, int whence) {
  if (whence == kSeekStart) {
    ix_ = offset_ = 0;
  } else if (whence != kSeekCurrent) {
    return {0, ReadStatus::kNeedMore};
  }
  const uint32_t want = uint32_t(offset);
  Pos end;
  const uint32_t got = walk(want, nullptr, end);
  if (got < want) return {got, ReadStatus::kNeedMore};
  ix_ = end.ix;
  offset_ = end.offset;
  return {got, ReadStatus::kOk};
}

ReadStatus TcpReader::CanSeek(int64_t offset, int whence) const {
  // whence 0 answers kOk without walking, whatever the offset.
  if (whence == kSeekStart) return ReadStatus::kOk;
  if (whence != kSeekCurrent) return ReadStatus::kNeedMore;
  const uint32_t want = uint32_t(offset);
  Pos end;
  return walk(want, nullptr, end) < want ? ReadStatus::kNeedMore : ReadStatus::kOk;
}

uint32_t TcpReader::dropConsumed() {
  if (stream_ == nullptr) return 0;
  auto& pk = stream_->packets;
  // ix_ is clamped to the packet count; at the end position (count,0) every packet goes and ix_
  // becomes 0.
  const uint32_t n = std::min<uint32_t>(ix_, uint32_t(pk.size()));
  pk.erase(pk.begin(), pk.begin() + n);
  ix_ -= n;
  if (pk.empty()) offset_ = 0;
  return n;
}

void validateStreamAt(const tcpStream& stream, Offset at) {
  const size_t count = stream.packets.size();
  // The end position (count,0) is valid, and so is an offset equal to the payload length.
  if (at.packetIx == count && at.packetOffset == 0) return;
  if (at.packetIx >= count) {
    throw process::Fault("validateStream ix=" + std::to_string(at.packetIx) +
                           " > len(packets)=" + std::to_string(count) +
                           " ; ofs=" + std::to_string(at.packetOffset));
  }
  const size_t len = stream.packets[at.packetIx].Payload.size();
  if (at.packetOffset > len) {
    throw process::Fault("validateStream ix=" + std::to_string(at.packetIx) +
                           " len(packets)=" + std::to_string(count) +
                           " ; ofs=" + std::to_string(at.packetOffset) +
                           " > len(payload)=" + std::to_string(len));
  }
}

void AppendData(tcpStream& stream, std::vector<uint8_t>&& bytes) {
  pcap::pkt::TcpPacket p;
  if (!stream.packets.empty()) {
    const auto& last = stream.packets.back();
    // Seq continues the last packet and AckSeq is always 0, so walk reads consecutive appended
    // packets as one run. On an empty stream Seq keeps the TcpPacket default.
    p.Seq = last.Seq + uint32_t(last.Payload.size());
  }
  p.AckSeq = 0;
  p.IsRequest = false;
  p.Timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The packet gets both the owning vector and the view into its bytes, so the view stays valid as
  // long as the packet holds the owner.
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  const std::span<const uint8_t> view(owner->data(), owner->size());
  p.AdoptPayload(std::move(owner), view);
  stream.packets.push_back(std::move(p));
}

}  // namespace zq::agents::proto::tcp::stream
