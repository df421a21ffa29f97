// The MySQL compressed protocol: 7-byte frame headers (body length CL,
// sequence, inflated length U; U == 0 means stored) wrapping zlib streams.
//
// Frames are unwrapped into a private tcpStream (one packet per frame) that
// an ordinary TcpReader then reads as plain protocol. Inflation is bounded:
// a frame may not claim more than kMaxInflateRatio times its body, and the
// caller passes a budget of inflated bytes it is prepared to hold.
#pragma once

#include <cstdint>

#include "agents/proto/mysql/inflater.h"
#include "agents/proto/tcp/stream/tcp_reader.h"
#include "agents/proto/tcp/stream/tcp_stream.h"

namespace zq::agents::proto::mysql {

using tcp::stream::tcpStream;
using tcp::stream::TcpReader;

inline constexpr size_t kZHeaderLen = 7;
// Inflated bytes one message may hold at once: two maximum-size frames.
inline constexpr uint64_t kMaxInflatedPerMessage = 2 * 0xFFFFFFull;

struct ZHeader {
  uint32_t cl = 0;
  uint32_t u = 0;
  bool operator==(const ZHeader&) const = default;
};

// One frame header: (0, 0xFFFFFF) when the header (or, for a zlib frame,
// the 2 body bytes peeked at) is not readable; (0, 0), reader restored, when
// it is not plausible; else (CL, U), the reader behind the header.
// Plausible: 1 <= CL <= 0xFFFFF8 and, for U != 0, U > CL and the body
// starting with a zlib header (0x78, big-endian 16 bits divisible by 31).
// On a connection `known` to be compressed U may be CL or less: clients
// deflate short packets too, which zlib's own bytes make no shorter.
ZHeader ExtractZPacketHdr(TcpReader& r, bool known = false);

// Codes of a frame walk.
enum ZCode : int {
  kZWhole = 0,         // the readable run was made of complete frames only
  kZIncomplete = 1,    // incomplete, no zlib frame inflated yet
  kZCompressed = 2,    // incomplete or broken after a zlib frame: wait
  kZNotCompressed = 3, // implausible header or undecodable body
  kZUnreadable = 4,    // a frame body cannot be read
};

struct ZWalk {
  int code = kZIncomplete;
  uint32_t frames = 0;   // complete frames appended
  bool inflated = false; // at least one zlib frame among them
  bool overBound = false;  // the next frame would pass the budget
};

// Appends every complete frame readable from r to `out`, moving r past
// each one; stops at the first incomplete or bad frame. *budget is reduced
// by the bytes appended; a frame that would exceed it is undecodable.
ZWalk TakeCompressedFrames(TcpReader& r, Inflater& inflater, tcpStream& out, uint64_t* budget, bool known = false);

// The run at r as one private stream when it consists wholly of complete
// frames (code kZWhole, r moved to the end of the run); any other code
// leaves r and *out untouched.
//
// With `cut` given, a run that holds more than the bound of inflated bytes,
// or (`full`) more than the capture keeps of a message, gives the frames
// that fit as the private stream: code kZWhole, *cut set, r moved to the
// end of the run. A statement of 64 MiB or more is still one cycle so.
int ExtractCompressedPacket(TcpReader& r, Inflater& inflater, tcpStream* out, bool known = false, bool full = false,
                            bool* cut = nullptr);

}  // namespace zq::agents::proto::mysql
