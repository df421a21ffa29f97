// The values an option means something for, beyond what its kind reads.
//
// A value outside its range is refused where the option is read: it ends
// start-up (status 1, the option named) from the command line or a
// configuration file, and is ignored with a warning (the option left to the
// sources below) from the environment, the parameter store or the web API
// (config/rules.h). Values an option gives a meaning of its own keep it:
// num-procs 0 is the platform's thread count, max-digest-length -1 and 0
// the longest digest, capture-timeout 0 the platform's shortest time-out.
#pragma once

#include <cstdint>

namespace zq::agents::options {

// Lengths the agent hands to int-sized interfaces (libpcap, the helper's
// command line): anything larger would be cut without a word.
inline constexpr int64_t kMaxIntOption = INT32_MAX;

// The shortest snapshot that still holds the headers of a frame: the
// longest link header without VLAN tags (Linux cooked capture, 16 bytes),
// the longest IPv4 header (60) and TCP header (60), and a MySQL packet
// header (4). The decoder drops a frame cut short whole, so a shorter
// snapshot captures nothing at all.
inline constexpr int64_t kMinCaptureSnaplen = 16 + 60 + 60 + 4;

// 802.1ad stacks two VLAN tags; each level repeats the whole capture filter
// (1000 levels make a filter of 117 KB that slows every packet).
inline constexpr int64_t kMaxVlanLevel = 8;
// VLAN ids are 12 bits; 0 matches any id.
inline constexpr int64_t kMaxVlanId = 4095;

// The capture filter keeps one client port in 2^n by the low byte of the
// port: 8 bits is the most it can tell apart (and more would scale the
// counts by more than was left out).
inline constexpr uint64_t kMaxCaptureSubsampling = 8;

// The connection table counts its entries in 32 bits.
inline constexpr int64_t kMaxConn = UINT32_MAX;

// The largest sketch that can be built (seven prime rows).
inline constexpr int64_t kMaxSketchSize = 1048588;
// The most query families the digest queue remembers: as many as the
// largest sketch, so every family table of the agent has the same ceiling
// (the store reserves its index for all of them at start).
inline constexpr int64_t kMaxQuerySlots = kMaxSketchSize;

// More threads than any host runs at once; 0 takes the platform's count.
inline constexpr int64_t kMaxNumProcs = 1024;

// The log levels, DISABLED (0) to SOURCE (7).
inline constexpr int64_t kMaxLogLevel = 7;

// query-obfuscation: 0 raw, 1 digest, 2 checksum.
inline constexpr int64_t kObfuscationRaw = 0;
inline constexpr int64_t kObfuscationDigest = 1;
inline constexpr int64_t kObfuscationChecksum = 2;

// max-digest-length: -1 (as its help says) and 0 give the longest digest.
inline constexpr int64_t kMinMaxDigestLength = -1;

}  // namespace zq::agents::options
