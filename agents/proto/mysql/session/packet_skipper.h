// PacketSkipper: steps over MySQL packets of one direction as their bytes
// arrive, segment by segment, without buffering them: the rest of a long
// request (long data, a parameter block not rebuilt, a statement of 16 MiB
// or more), the definitions behind a prepare reply, the pieces of a split
// row.
//
// A packet here is a logical one: a piece announcing 0xFFFFFF payload bytes
// is followed by another piece of the same payload, so a split payload
// counts once. Headers may be cut between segments; the skipper keeps the
// bytes of a header it has begun. Every length comes from the wire and is
// only counted down, never allocated.
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

// Payload length of a piece that another piece of the same payload follows.
inline constexpr uint32_t kSplitPieceLen = 0xFFFFFF;

class PacketSkipper {
 public:
  // Steps over `packets` whole packets from the next header on.
  void Packets(uint64_t packets);
  // The reader stands inside a packet with `left` payload bytes still to
  // come; `split` tells that the packet is a 0xFFFFFF piece, so more pieces
  // of its payload follow. `packets` more whole packets follow it.
  void Inside(uint32_t left, bool split, uint64_t packets = 0);
  // Collects the payload bytes stepped over into *into, up to `max` bytes
  // in all; nullptr collects nothing.
  void Collect(std::string* into, size_t max);

  bool Active() const { return packets_ != 0 || left_ != 0 || split_ || inHeader_; }
  // Steps over what is readable; true when everything is stepped over (the
  // reader then stands behind the last skipped byte).
  bool Step(tcp::stream::TcpReader& r);
  void Clear() { *this = PacketSkipper{}; }

 private:
  uint64_t packets_ = 0;  // whole packets still to come behind the current one
  uint32_t left_ = 0;     // payload bytes left of the current piece
  bool split_ = false;    // the current piece is followed by another of its payload
  uint8_t hdr_[4] = {};
  uint8_t have_ = 0;      // header bytes of the next piece already read
  bool inHeader_ = false;  // the next piece's header is being read
  std::string* collect_ = nullptr;
  size_t collectMax_ = 0;
};

}  // namespace zq::agents::proto::mysql
