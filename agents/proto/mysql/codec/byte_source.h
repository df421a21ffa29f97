// What the codec reads from: a cursor over bytes that may arrive in pieces.
//
// The capture stream's reader (tcp::stream::TcpReader) is one: it walks the
// packets of a stream as one byte sequence without copying them together.
// SpanSource is another, over bytes the caller holds. The codec's framing
// functions are templates over the source, so reading through either costs
// no virtual call and no copy beyond the bytes a function asks for.
//
// A source is a small value: copying it gives an independent cursor over
// the same bytes, which is how a parser tries a reading and keeps it only
// when it succeeds. Every operation either succeeds wholly or leaves the
// cursor where it was.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/proto/mysql/codec/wire.h"

namespace zq::agents::proto::mysql {

template <class S>
concept ByteSource = std::copyable<S> && requires(S& s, const S& c, std::span<uint8_t> buf, uint64_t n) {
  // The next buf.size() bytes, copied; not ok (no move) when fewer are readable.
  { c.Peek(buf).ok() } -> std::convertible_to<bool>;
  { s.Read(buf).ok() } -> std::convertible_to<bool>;
  // Whether n more bytes are readable; never moves.
  { c.Has(n) } -> std::convertible_to<bool>;
  // Steps over n bytes; false (no move) when fewer are readable.
  { s.Skip(n) } -> std::convertible_to<bool>;
  // How many bytes are readable from the position.
  { c.ReadableBytes() } -> std::convertible_to<uint32_t>;
  // The text before the next zero byte, moving past the zero; none (no
  // move) without one.
  { s.ReadCString(false) } -> std::same_as<std::optional<std::string>>;
};

// A ByteSource over contiguous bytes the caller holds (and keeps alive).
class SpanSource {
 public:
  struct Result {
    bool done;
    bool ok() const { return done; }
  };

  SpanSource() = default;
  explicit SpanSource(Bytes bytes) : bytes_(bytes) {}
  // The source only views the bytes: a temporary would be gone before the
  // first read.
  explicit SpanSource(std::vector<uint8_t>&&) = delete;

  Result Peek(std::span<uint8_t> buf) const {
    if (buf.size() > remaining()) return {false};
    if (!buf.empty()) std::memcpy(buf.data(), bytes_.data() + pos_, buf.size());
    return {true};
  }
  Result Read(std::span<uint8_t> buf) {
    Result r = Peek(buf);
    if (r.ok()) pos_ += buf.size();
    return r;
  }
  bool Has(uint64_t n) const { return n <= remaining(); }
  bool Skip(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += size_t(n);
    return true;
  }
  uint32_t ReadableBytes() const { return uint32_t(std::min<size_t>(remaining(), UINT32_MAX)); }
  // As the capture reader's: with takeAll, no zero byte takes every
  // remaining byte.
  std::optional<std::string> ReadCString(bool takeAll) {
    ByteCursor c{bytes_, pos_};
    if (auto s = c.CString()) {
      pos_ = c.pos;
      return std::string(*s);
    }
    if (!takeAll) return std::nullopt;
    std::string rest(AsText(bytes_.subspan(pos_)));
    pos_ = bytes_.size();
    return rest;
  }

  // Bytes consumed so far.
  size_t Consumed() const { return pos_; }

 private:
  size_t remaining() const { return bytes_.size() - pos_; }

  Bytes bytes_;
  size_t pos_ = 0;
};

}  // namespace zq::agents::proto::mysql
