/*
 * Frames messages and reads them back from a byte source. AppendMessage puts the body's unsigned
 * count in front of it. MessageReader::Next reads the count first, then gathers exactly that many
 * bytes into a reused buffer, refilling a fixed chunk from the source as needed. Bytes read beyond
 * one message stay in the chunk for the next call.
 */
#include "agents/common/gob/stream.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "agents/common/gob/wire.h"

namespace zq::agents::common::gob {

void AppendMessage(std::string& out, std::string_view body) {
  AppendUint(out, body.size());
  out.append(body);
}

absl::StatusOr<bool> MessageReader::Byte(char& c) {
  if (pos_ == have_) {
    auto n = src_.Read(chunk_, sizeof chunk_);
    if (!n.ok()) return n.status();
    if (*n == 0) return false;
    have_ = *n;
    pos_ = 0;
  }
  c = chunk_[pos_++];
  return true;
}

absl::Status MessageReader::Next(std::string_view& msg) {
  // The count is read byte by byte: its length is in its first byte.
  char head[9];
  size_t got = 0;
  size_t want = 1;
  while (got < want) {
    auto more = Byte(head[got]);
    if (!more.ok()) return more.status();
    if (!*more) {
      // End of stream before any count byte is a clean end; after at least one, the message was
      // cut.
      if (got == 0) return absl::OutOfRangeError("EOF");
      return absl::DataLossError("unexpected EOF");
    }
    if (got == 0) {
      const uint8_t b = static_cast<uint8_t>(head[0]);
      // A first byte of 0x80 or more is a negated count of bytes to follow. 0x80 itself negates to
      // 128 and is refused.
      if (b >= 0x80) {
        const int n = -static_cast<int8_t>(b);
        if (n > 8) return absl::InvalidArgumentError("bad message length");
        want = 1 + static_cast<size_t>(n);
      }
    }
    ++got;
  }
  uint64_t count = 0;
  // The Cursor sees the count only once all its bytes are in head, so a shortage shows up as
  // DataLoss above, not here.
  Cursor c(std::string_view(head, got));
  if (!c.ReadUint(count)) return absl::InvalidArgumentError("bad message length");
  if (count == 0) return absl::InvalidArgumentError("empty message");
  if (count > kMaxMessage) return absl::InvalidArgumentError(absl::StrCat("message too long: ", count, " bytes"));
  msg_.clear();
  while (msg_.size() < count) {
    if (pos_ == have_) {
      auto n = src_.Read(chunk_, sizeof chunk_);
      if (!n.ok()) return n.status();
      if (*n == 0) return absl::DataLossError("unexpected EOF");
      have_ = *n;
      pos_ = 0;
    }
    // take is bounded by both the chunk's unread bytes and what the message still needs, so the
    // next message's bytes stay in chunk_.
    const size_t take = std::min(have_ - pos_, static_cast<size_t>(count) - msg_.size());
    msg_.append(chunk_ + pos_, take);
    pos_ += take;
  }
  // msg views msg_, which the next call clears and refills.
  msg = msg_;
  return absl::OkStatus();
}

}  // namespace zq::agents::common::gob
