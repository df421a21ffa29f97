// TcpPacket: one captured TCP segment, as the decoder leaves it.
//
// Contract:
// - The decoder (decode.h) overwrites a caller-owned record in place for
//   every frame; until Save() is called, Payload is a view into the capture
//   library's buffer and is valid only during the per-packet callback.
// - Save() gives the record a buffer of its own (Saved = true). A saved
//   record may be copied freely (copies share the immutable buffer) and
//   handed to another task.
// - Addresses keep their wire bytes: byte k of an address is byte (k mod 4)
//   of word k/4, little-endian. IPv4 fills only word 0.
// This header is deliberately light: the connection-handler contract and the
// protocol decoders include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zq::agents::proto::pcap::pkt {

// Capture time: nanosecond precision since the Unix epoch.
using PacketTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// TCP flag bits as they appear in Flags.
inline constexpr uint16_t kFlagFIN = 0x001;
inline constexpr uint16_t kFlagSYN = 0x002;
inline constexpr uint16_t kFlagRST = 0x004;
inline constexpr uint16_t kFlagPSH = 0x008;
inline constexpr uint16_t kFlagACK = 0x010;
inline constexpr uint16_t kFlagURG = 0x020;
inline constexpr uint16_t kFlagECE = 0x040;
inline constexpr uint16_t kFlagCWR = 0x080;
inline constexpr uint16_t kFlagNS = 0x100;

struct TcpPacket {
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;  // host order
  uint32_t Seq = 0;     // host order
  uint16_t Source = 0;  // host order
  uint16_t Dest = 0;    // host order
  uint16_t Flags = 0;   // the nine flag bits
  uint16_t HeaderLen = 0;  // IP header + TCP header (options included)
  bool IsRequest = false;  // set by the dispatcher, never by the decoder
  bool Saved = false;      // Payload points into a buffer of the record's own
  bool IsIPv4 = true;
  PacketTime Timestamp{};
  std::span<const uint8_t> Payload;

  // Copies the payload into a buffer of the calling thread's payload pool
  // (payload_pool.h), unless the record is already saved.
  void Save();

  // Makes the record own `bytes` and point its payload at them.
  void AdoptPayload(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes);

  // Drops the payload (and the buffer that held it).
  void DropPayload();

  bool Has(uint16_t flag) const { return (Flags & flag) != 0; }

  // "a.b.c.d:port" or "[v6]:port".
  std::string GetSrc() const;
  std::string GetDst() const;

 private:
  // Keeps a saved payload alive; empty while Payload views the capture buffer.
  std::shared_ptr<const void> owner_;
};

// A new record with every field copied, then saved: what anyone who keeps a
// packet beyond the per-packet callback must hold.
TcpPacket SavedCopy(const TcpPacket& p);

}  // namespace zq::agents::proto::pcap::pkt
