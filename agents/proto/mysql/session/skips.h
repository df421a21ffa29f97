// Skips: what a session steps over instead of decoding. The server
// replies of an authentication exchange still to pass before its outcome;
// the rest of a long request (long data, a parameter block not rebuilt, a
// statement of 16 MiB or more) and of a long reply (the definitions behind
// a prepare reply, a split row), stepped over as their segments arrive,
// never buffered; and the first bytes of a statement of 16 MiB or more,
// gathered while the rest of it is stepped over.
//
// One per session; used only by the task that carries the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/proto/mysql/session/packet_skipper.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

// Bytes kept of a statement of 16 MiB or more: more than the digest scans
// (max-digest-length is at most 65000) and than a sample carries, so of
// such a statement only the event's text is cut, flagged truncated.
inline constexpr size_t kSplitStatementText = 64 << 10;
// The command byte and the text kept.
inline constexpr size_t kSplitStatementKept = 1 + kSplitStatementText;

class Skips {
 public:
  // ---- replies of an authentication exchange ----
  bool passingAuthReplies() const { return authReplies_ != 0; }
  // `n` server replies are to come, the last of them the outcome.
  void PassAuthReplies(uint8_t n) { authReplies_ = n; }
  // REQUIRES: passingAuthReplies(). One reply of the exchange came: true
  // when it is the outcome (it is decoded), false when it is passed over.
  bool CountAuthReply() { return --authReplies_ == 0; }
  void ForgetAuthReplies() { authReplies_ = 0; }

  // ---- the rest of a request ----
  bool requestPending() const { return request_.Active(); }
  // The reader stands inside a request packet with `left` payload bytes
  // still to come (`split`: a 0xFFFFFF piece, more pieces follow).
  void SkipRestOfRequest(uint32_t left, bool split) { request_.Inside(left, split); }
  // The bytes stepped over are kept into *into, up to `max` in all.
  void KeepRestOfRequest(std::string* into, size_t max) { request_.Collect(into, max); }
  void StopKeepingRequest() { request_.Collect(nullptr, 0); }
  // True when the rest is stepped over (see PacketSkipper::Step).
  bool StepRequest(tcp::stream::TcpReader& r) { return request_.Step(r); }
  void DropRequestBytes() { request_.Clear(); }

  // ---- the rest of a reply ----
  bool responsePending() const { return response_.Active(); }
  void SkipResponsePackets(uint64_t packets) { response_.Packets(packets); }
  bool StepResponse(tcp::stream::TcpReader& r) { return response_.Step(r); }
  void DropResponseBytes() { response_.Clear(); }

  // ---- a statement of 16 MiB or more ----
  bool splitStatement() const { return split_; }
  // `t` stands behind the header of a statement packet announcing `len`
  // payload bytes: what is readable of its first kSplitStatementKept bytes
  // is kept now, the rest of them as they arrive, and the whole rest is
  // stepped over. True when it is all stepped over already.
  bool StartSplitStatement(tcp::stream::TcpReader& t, uint32_t len);
  // Whether the bytes kept are all there is to keep, also when the
  // statement is not over (`stepped` false).
  bool splitStatementKept(bool stepped) const { return stepped || splitBytes_.size() >= kSplitStatementKept; }
  // Hands the kept bytes over (they are not held beyond the statement);
  // *cut tells that the statement was longer.
  std::string TakeSplitStatement(bool* cut);

  // Forgets the bytes to step over and the split statement; replies of an
  // authentication exchange still pass.
  void DropBytes() {
    request_.Clear();
    response_.Clear();
    split_ = false;
    splitCut_ = false;
    std::string().swap(splitBytes_);
  }

 private:
  uint8_t authReplies_ = 0;
  PacketSkipper request_;
  PacketSkipper response_;
  bool split_ = false;
  bool splitCut_ = false;  // more than the kept bytes: the text is cut
  std::string splitBytes_;
};

}  // namespace zq::agents::proto::mysql
