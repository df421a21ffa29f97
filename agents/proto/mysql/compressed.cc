/*
 * Reads compressed-protocol frames from a TcpReader and appends their plain payloads to a
 * tcpStream. ExtractZPacketHdr checks one header and steps past it. TakeCompressedFrames repeats
 * this on a copy of the reader, reading or inflating each whole frame under a byte budget, and
 * commits the reader only after a frame's bytes are appended. ExtractCompressedPacket runs that
 * walk on a copy too, with a fresh budget. It hands back the reader position and output only when
 * the frames end exactly at the readable bytes, or when the caller accepts a cut request.
 */
#include "agents/proto/mysql/compressed.h"

#include <utility>
#include <vector>

#include "agents/proto/mysql/codec/wire.h"

namespace zq::agents::proto::mysql {

namespace {

using tcp::stream::kSeekCurrent;

constexpr uint32_t kUnreadable = 0xFFFFFF;
constexpr uint32_t kMaxFrameBody = 0xFFFFF8;

}  // namespace

// Returns {0, kUnreadable} when the header cannot be peeked and {0, 0} when the bytes are no
// plausible frame. A nonzero uncompressed length needs a zlib stream head: first byte 0x78, and
// the big-endian pair divisible by 31. Unless the stream is known to be compressed, an
// uncompressed length not above the compressed one is also refused. The reader moves past the
// header only on success.
ZHeader ExtractZPacketHdr(TcpReader& r, bool known) {
  uint8_t h[kZHeaderLen + 2];
  if (!r.Peek(std::span(h, kZHeaderLen)).ok()) return {0, kUnreadable};
  const uint32_t cl = LoadLe24(h);
  const uint32_t u = LoadLe24(h + 4);
  if (cl < 1 || cl > kMaxFrameBody) return {0, 0};
  if (u != 0) {
    if (!r.Peek(std::span(h, kZHeaderLen + 2)).ok()) return {0, kUnreadable};
    const uint16_t zh = uint16_t((h[kZHeaderLen] << 8) | h[kZHeaderLen + 1]);
    if ((u <= cl && !known) || h[kZHeaderLen] != 0x78 || zh % 31 != 0) return {0, 0};
  }
  r.Seek(kZHeaderLen, kSeekCurrent);
  return {cl, u};
}

ZWalk TakeCompressedFrames(TcpReader& r, Inflater& inflater, tcpStream& out, uint64_t* budget, bool known) {
  ZWalk w;
  uint64_t remaining = r.PayloadStats().readableBytes;
  // A frame needs its header plus at least one body byte, since a compressed length of zero is
  // refused.
  while (remaining >= kZHeaderLen + 1) {
    TcpReader t = r;
    ZHeader z = ExtractZPacketHdr(t, known);
    if (z.cl == 0) {
      // Once any frame has been inflated, a stop is reported as kZCompressed. Otherwise an
      // unreadable header means more bytes may come, and a malformed one means the data is not
      // compressed.
      w.code = w.inflated ? kZCompressed : (z.u == kUnreadable ? kZIncomplete : kZNotCompressed);
      return w;
    }
    if (remaining - kZHeaderLen < z.cl) {
      w.code = w.inflated ? kZCompressed : kZIncomplete;
      return w;
    }
    std::vector<uint8_t> bytes;
    // Zero uncompressed length marks a stored frame, whose body is copied as it is and counted
    // against the budget.
    if (z.u == 0) {
      if (z.cl > *budget) {
        w.code = kZNotCompressed;
        w.overBound = true;
        return w;
      }
      bytes.resize(z.cl);
      if (!t.Read(bytes).ok()) {
        w.code = kZUnreadable;
        return w;
      }
    } else {
      auto& body = inflater.Scratch();
      body.resize(z.cl);
      if (!t.Read(body).ok()) {
        w.code = kZUnreadable;
        return w;
      }
      // A size beyond kMaxInflateRatio times the compressed length marks the data as not
      // compressed. overBound is set only when the ratio was acceptable and the remaining budget
      // was the limit.
      if (z.u > uint64_t(z.cl) * kMaxInflateRatio || z.u > *budget) {
        w.overBound = z.u <= uint64_t(z.cl) * kMaxInflateRatio;
        w.code = kZNotCompressed;
        return w;
      }
      bytes.resize(z.u);
      if (!inflater.InflateExact(body, bytes.data(), bytes.size())) {
        w.code = kZNotCompressed;
        return w;
      }
      w.inflated = true;
    }
    *budget -= bytes.size();
    tcp::stream::AppendData(out, std::move(bytes));
    r = t;
    remaining -= kZHeaderLen + z.cl;
    ++w.frames;
  }
  // Reaching here means every frame was whole. Leftover bytes too short for another frame give
  // kZCompressed after inflation, or kZIncomplete otherwise.
  if (w.frames == 0) {
    w.code = kZIncomplete;
  } else if (remaining > 0) {
    w.code = w.inflated ? kZCompressed : kZIncomplete;
  } else {
    w.code = kZWhole;
  }
  return w;
}

int ExtractCompressedPacket(TcpReader& r, Inflater& inflater, tcpStream* out, bool known, bool full, bool* cut) {
  TcpReader t = r;
  tcpStream s;
  uint64_t budget = kMaxInflatedPerMessage;
  ZWalk w = TakeCompressedFrames(t, inflater, s, &budget, known);
  // This applies only when no whole frame was taken, the caller allows a cut and full is set.
  if (w.code != kZWhole && cut != nullptr && full && w.frames == 0) {
    // A stored frame longer than the capture keeps: its body is plain, and
    // what is readable of it is the request's beginning.
    TcpReader h = r;
    const ZHeader z = ExtractZPacketHdr(h, known);
    const uint32_t readable = h.PayloadStats().readableBytes;
    if (z.cl != 0 && z.u == 0 && readable > 0 && readable < z.cl) {
      std::vector<uint8_t> body(std::min<uint64_t>(readable, kMaxInflatedPerMessage));
      if (h.Read(body).ok()) {
        tcp::stream::AppendData(s, std::move(body));
        w.frames = 1;
      }
    }
  }
  if (w.code != kZWhole) {
    // Without a cut, or when nothing was taken, or when neither the budget was exceeded nor full
    // is set, the walk's code is returned and r and out are left untouched.
    if (cut == nullptr || w.frames == 0 || !(w.overBound || full)) return w.code;
    // What is behind the frames taken is the rest of the same request.
    *cut = true;
    // Every remaining readable byte is skipped, so the next read starts after this request.
    t.Seek(t.PayloadStats().readableBytes, tcp::stream::kSeekCurrent);
  }
  r = t;
  *out = std::move(s);
  return kZWhole;
}

}  // namespace zq::agents::proto::mysql
