// TcpReader: a cursor over the packets of one tcpStream that reads their
// payloads as one byte sequence without copying them together.
//
// Contract:
// - Reads see only the readable run: the rest of the current packet, then
//   each following packet while it has the same AckSeq as the current one
//   and its Seq continues the previous packet (modulo 2^32).
// - Reading past the run gives ReadStatus::kNeedMore ("not enough data
//   yet", never "broken") and leaves the position unchanged, except that
//   Seek from the start (whence 0) is left at the start.
// - A position is (packet index, byte offset). A read that ends exactly at
//   a packet's end leaves (that packet, its length); the next read goes on
//   with the following packet. (packet count, 0) is the end of the stream.
// - Readers are two 32-bit numbers and a pointer: copy one to try a parse
//   and throw it away. The stream must outlive the reader; a reader and its
//   stream belong to the task that reassembles the connection.
// - DropConsumedPackets is the one change a connection handler may make to
//   a capture stream: it removes the packets before the current one.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/proto/tcp/stream/tcp_stream.h"

namespace zq::agents::proto::tcp::stream {

enum class ReadStatus : uint8_t {
  kOk = 0,
  kNeedMore = 1,  // not enough contiguous data has arrived yet
};

struct ReadResult {
  uint32_t count;
  ReadStatus status;
  bool ok() const { return status == ReadStatus::kOk; }
};

struct PayloadStatsResult {
  uint32_t packetsRemaining;
  uint32_t readablePackets;
  uint32_t readableBytes;
  bool operator==(const PayloadStatsResult&) const = default;
};

// A saved reader position, kept by a decoder across calls.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
  bool operator==(const Offset&) const = default;
};

inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;

class TcpReader {
 public:
  TcpReader() = default;
  explicit TcpReader(tcpStream* stream) : stream_(stream) {}

  // Copies the next buf.size() bytes and advances; with fewer readable,
  // copies what there is, returns its count and kNeedMore, and stays. A
  // read within the current packet is done inline.
  [[gnu::always_inline]] ReadResult Read(std::span<uint8_t> buf) {
    const uint32_t n = uint32_t(buf.size());
    if (const uint8_t* at = n != 0 ? inCurrent(buf.size()) : nullptr) {
      std::memcpy(buf.data(), at, n);
      offset_ += n;
      return {n, ReadStatus::kOk};
    }
    return readAcross(buf);
  }
  // As Read, never moving. Most peeks (packet headers) lie within the
  // current packet: those are done here, inline.
  [[gnu::always_inline]] ReadResult Peek(std::span<uint8_t> buf) const {
    const uint32_t n = uint32_t(buf.size());
    if (const uint8_t* at = n != 0 ? inCurrent(buf.size()) : nullptr) {
      std::memcpy(buf.data(), at, n);
      return {n, ReadStatus::kOk};
    }
    return peekAcross(buf);
  }
  std::optional<uint8_t> ReadByte();
  // n bytes as a little-endian integer; bytes beyond the eighth are consumed
  // but do not change the value. n == 0 gives 0 without moving.
  std::optional<uint64_t> ReadUnsignedInt_le(uint8_t n);
  // Inline when the current packet is the stream's last, as it mostly is.
  [[gnu::always_inline]] PayloadStatsResult PayloadStats() const {
    if (stream_ == nullptr || size_t(ix_) + 1 != stream_->packets.size()) return statsAcross();
    const uint32_t unread = uint32_t(InPacket().size());
    return {unread == 0 ? 0u : 1u, unread == 0 ? 0u : 1u, unread};
  }
  // Up to and including the delimiter; none (and no move) without one.
  std::optional<std::string> ReadBytes(uint8_t delim);
  // Bytes skipped, delimiter included; 0 (and no move) without one.
  uint32_t SkipBytes(uint8_t delim);
  // The text before the next zero byte, the position moving past the zero.
  // No zero byte: none without moving, or with takeAll every readable byte
  // and the position at the end of the run.
  std::optional<std::string> ReadCString(bool takeAll);
  // whence 0 first goes to the start, 1 stays, others fail without moving;
  // then advances offset bytes (taken as unsigned 32-bit). A step within
  // the current packet is done inline.
  [[gnu::always_inline]] ReadResult Seek(int64_t offset, int whence) {
    const uint32_t n = uint32_t(offset);
    if (whence == kSeekCurrent && inCurrent(n) != nullptr) {
      offset_ += n;
      return {n, ReadStatus::kOk};
    }
    return seekAcross(offset, whence);
  }
  // Whether Seek would succeed; whence 0 always does. Never moves.
  ReadStatus CanSeek(int64_t offset, int whence) const;
  // Whether n more bytes are readable. Never moves.
  [[gnu::always_inline]] bool Has(uint64_t n) const {
    return n <= UINT32_MAX && (inCurrent(n) != nullptr || CanSeek(int64_t(n), kSeekCurrent) == ReadStatus::kOk);
  }
  // Steps over n bytes; false (and no move) when fewer are readable.
  [[gnu::always_inline]] bool Skip(uint64_t n) { return n <= UINT32_MAX && Seek(int64_t(n), kSeekCurrent).ok(); }
  // The bytes of the readable run from the position.
  uint32_t ReadableBytes() const { return PayloadStats().readableBytes; }
  // The readable bytes of the current packet from the position (the run
  // may go on in the packets behind it); empty at the end of the stream.
  // They stay valid while the stream keeps the packet, so a decoder can
  // frame several packets in them and then Seek over what it framed.
  [[gnu::always_inline]] std::span<const uint8_t> InPacket() const {
    if (stream_ == nullptr || ix_ >= stream_->packets.size()) return {};
    const auto& payload = stream_->packets[ix_].Payload;
    if (offset_ >= payload.size()) return {};
    return payload.subspan(offset_);
  }

  // Removes the packets before the current one from the stream (the
  // handler has consumed them) and renumbers the position; returns how many
  // went.
  uint32_t DropConsumedPackets() { return ix_ == 0 ? 0 : dropConsumed(); }

  Offset GetOffset() const { return {ix_, offset_}; }
  // The caller checks the position first (validateStream).
  void SetOffset(Offset o) {
    ix_ = o.packetIx;
    offset_ = o.packetOffset;
  }
  uint32_t Ix() const { return ix_; }
  uint32_t PacketOffset() const { return offset_; }
  tcpStream* Stream() const { return stream_; }

 private:
  struct Pos {
    uint32_t ix;
    uint32_t offset;
  };
  // The next n bytes when they all lie in the current packet, else null.
  [[gnu::always_inline]] const uint8_t* inCurrent(size_t n) const {
    if (stream_ == nullptr || ix_ >= stream_->packets.size()) return nullptr;
    const auto& payload = stream_->packets[ix_].Payload;
    if (offset_ > payload.size() || n > payload.size() - offset_) return nullptr;
    return payload.data() + offset_;
  }
  ReadResult peekAcross(std::span<uint8_t> buf) const;
  ReadResult readAcross(std::span<uint8_t> buf);
  PayloadStatsResult statsAcross() const;
  uint32_t dropConsumed();
  ReadResult seekAcross(int64_t offset, int whence);
  // Walks up to `want` bytes of the run, copying into dst when given.
  uint32_t walk(uint32_t want, uint8_t* dst, Pos& end) const;
  // Distance from the position to the first `delim` in the run.
  std::optional<uint32_t> find(uint8_t delim) const;
  bool atEnd() const;

  tcpStream* stream_ = nullptr;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
};

// Raises a programming fault unless `at` fits the stream: (packet count, 0)
// or an index within the stream and an offset within that payload.
void validateStreamAt(const tcpStream& stream, Offset at);
// The same, with the positions a walk mostly resumes from (the start, the
// end) told inline: the reply walk checks its position on every segment.
inline void validateStream(const tcpStream& stream, Offset at) {
  if (at.packetOffset == 0 && (at.packetIx == 0 || at.packetIx == stream.packets.size())) return;
  validateStreamAt(stream, at);
}

// Appends `bytes` (the stream takes them over) as a packet that continues
// the stream's last one, so appended packets read as one run. For private
// streams only (such as decompressed protocol bytes).
void AppendData(tcpStream& stream, std::vector<uint8_t>&& bytes);

}  // namespace zq::agents::proto::tcp::stream
