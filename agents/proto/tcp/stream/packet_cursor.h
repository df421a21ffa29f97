// PacketCursor: a TcpReader for one decoding step that keeps the bytes of
// its current packet at hand. A message mostly lies in one segment, so
// most reads, peeks and skips fall within those bytes and cost one bounds
// check; anything else is done by a TcpReader at the same position, and
// the cursor takes up the packet where that reader stopped.
//
// Contract:
// - Every operation gives what TcpReader's gives, results and positions
//   alike (it is the same kind of source to the MySQL codec).
// - The stream must not change while a cursor on it is in use: take the
//   reader back (Reader()) before dropping packets or handing the reader
//   on, and make a new cursor after.
// - A cursor is a small value: copy it to try a parse and throw it away.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::tcp::stream {

class PacketCursor {
 public:
  explicit PacketCursor(const TcpReader& r) { take(r); }

  // Within the packet's bytes each operation is a bounds check and a copy
  // or a step, inline; the rest goes to the reader, out of line.
  [[gnu::always_inline]] ReadResult Peek(std::span<uint8_t> buf) const {
    if (buf.size() > left()) return Reader().Peek(buf);
    if (!buf.empty()) std::memcpy(buf.data(), at_, buf.size());
    return {uint32_t(buf.size()), ReadStatus::kOk};
  }
  [[gnu::always_inline]] ReadResult Read(std::span<uint8_t> buf) {
    if (buf.size() > left()) return readAcross(buf);
    if (!buf.empty()) std::memcpy(buf.data(), at_, buf.size());
    at_ += buf.size();
    return {uint32_t(buf.size()), ReadStatus::kOk};
  }
  [[gnu::always_inline]] bool Has(uint64_t n) const { return n <= left() || Reader().Has(n); }
  [[gnu::always_inline]] bool Skip(uint64_t n) {
    if (n > left()) return skipAcross(n);
    at_ += n;
    return true;
  }
  uint32_t ReadableBytes() const { return last_ ? uint32_t(left()) : Reader().ReadableBytes(); }
  std::optional<std::string> ReadCString(bool takeAll) {
    TcpReader t = Reader();
    std::optional<std::string> s = t.ReadCString(takeAll);
    take(t);
    return s;
  }
  // The current packet's bytes from the position.
  std::span<const uint8_t> InPacket() const { return {at_, left()}; }

  // The reader at the cursor's position.
  TcpReader Reader() const {
    TcpReader t = base_;
    t.SetOffset({base_.Ix(), base_.PacketOffset() + uint32_t(at_ - begin_)});
    return t;
  }

 private:
  // Payloads are far below 4 GiB, so a count within them fits the 32-bit
  // counts of TcpReader.
  size_t left() const { return size_t(end_ - at_); }
  void take(const TcpReader& r) {
    base_ = r;
    const std::span<const uint8_t> b = r.InPacket();
    begin_ = at_ = b.data();
    end_ = b.data() + b.size();
    last_ = r.Stream() != nullptr && size_t(r.Ix()) + 1 == r.Stream()->packets.size();
  }
  [[gnu::noinline]] ReadResult readAcross(std::span<uint8_t> buf) {
    TcpReader t = Reader();
    const ReadResult res = t.Read(buf);
    if (res.ok()) take(t);
    return res;
  }
  [[gnu::noinline]] bool skipAcross(uint64_t n) {
    TcpReader t = Reader();
    if (!t.Skip(n)) return false;
    take(t);
    return true;
  }

  TcpReader base_;  // the reader at begin_
  const uint8_t* begin_ = nullptr;
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool last_ = false;  // the current packet is the stream's last
};

}  // namespace zq::agents::proto::tcp::stream
