// The record walk of a classic pcap file, done the way libpcap 1.10 does
// it for the files it is used on here, so that a file read in place gives
// the frames, headers, end and error texts that libpcap's own read gives.
//
// Contract:
// - MappableFormat says whether a file header (its first 24 bytes) is one
//   this walk reads exactly as libpcap does: magic a1b2c3d4 or a1b23c4d in
//   either byte order, version 2.4, and a link type that the packet
//   decoder knows (0, 1, or 113 in the writer's byte order), with no
//   frame-check-sequence bits. Anything else (pcapng, older versions,
//   other link types, swapped Linux cooked files, whose pseudo-headers
//   libpcap rewrites in place) is left to libpcap.
// - ParseRecord reads one record from the start of `bytes`, which hold
//   everything of the file from the record on (`atEnd`) or only a part of
//   it. Every length is bounded against the bytes given before a byte is
//   read. Time stamps come out in microseconds, as libpcap gives them to
//   a reader that asked for no other precision.
#pragma once

#include <pcap/pcap.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace zq::agents::proto::pcap {

inline constexpr size_t kClassicFileHeader = 24;
inline constexpr size_t kClassicRecordHeader = 16;
// libpcap's largest sane captured length for the link types read here;
// a record claiming more is a damaged file.
inline constexpr uint32_t kClassicMaxCaplen = 262144;

struct ClassicFormat {
  bool bigEndian = false;  // the writer's byte order
  bool swapped = false;    // ... and it is not this host's
  bool nanos = false;    // time stamps in nanoseconds
  int32_t linkType = -1;
  // The snapshot length libpcap holds the records to: the header's, or
  // kClassicMaxCaplen when that is 0 or beyond it.
  uint32_t snaplen = kClassicMaxCaplen;
};

std::optional<ClassicFormat> MappableFormat(std::span<const uint8_t> fileHeader);

enum class RecordStep {
  kRecord,    // `header` and `data` are the record's; `size` bytes used
  kEnd,       // no byte left: the file ended between records
  kError,     // a damaged or cut record; `error` says how, as libpcap does
  kNeedMore,  // `bytes` ends inside the record: `size` bytes are needed
};

struct RecordView {
  pcap_pkthdr header{};
  const uint8_t* data = nullptr;
  size_t size = 0;
};

RecordStep ParseRecord(const ClassicFormat& format, std::span<const uint8_t> bytes, bool atEnd, RecordView* out,
                       std::string* error);

// A 32-bit field of a record header, in the writer's byte order.
inline uint32_t RecordField(const ClassicFormat& f, const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return f.bigEndian == (std::endian::native == std::endian::big) ? v : __builtin_bswap32(v);
}

// Fills `h` from the record header at `p` (kClassicRecordHeader bytes) but
// for its captured length, which is returned as written, unchecked.
inline uint32_t DecodeRecordHeader(const ClassicFormat& f, const uint8_t* p, pcap_pkthdr& h) {
  // libpcap widens the 32-bit seconds and fraction as signed values when
  // the file is in this host's byte order, and as unsigned ones when it
  // swapped them.
  const uint32_t sec = RecordField(f, p), frac = RecordField(f, p + 4);
  h.ts.tv_sec = f.swapped ? time_t(sec) : time_t(int32_t(sec));
  h.ts.tv_usec = f.swapped ? suseconds_t(frac) : suseconds_t(int32_t(frac));
  if (f.nanos) h.ts.tv_usec /= 1000;
  h.len = RecordField(f, p + 12);
  return RecordField(f, p + 8);
}

// ParseRecord's common case, small enough to sit in a reader's loop: the
// `avail` bytes at `p` hold the whole record and its length is sane. False
// for anything else (with `out` partly written), which ParseRecord then
// sorts out: cut records, more bytes needed, the end, damage.
inline bool ParseWholeRecord(const ClassicFormat& f, const uint8_t* p, size_t avail, RecordView* out) {
  if (avail < kClassicRecordHeader) return false;
  const uint32_t caplen = DecodeRecordHeader(f, p, out->header);
  if (caplen > kClassicMaxCaplen || avail - kClassicRecordHeader < caplen) return false;
  // Bytes beyond the snapshot length are skipped, not handed on.
  out->header.caplen = caplen > f.snaplen ? f.snaplen : caplen;
  out->data = p + kClassicRecordHeader;
  out->size = kClassicRecordHeader + caplen;
  return true;
}

}  // namespace zq::agents::proto::pcap
