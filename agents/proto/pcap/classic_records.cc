#include "agents/proto/pcap/classic_records.h"

#include <bit>
#include <cstdio>

namespace zq::agents::proto::pcap {
namespace {

constexpr uint32_t kMagicMicros = 0xa1b2c3d4;
constexpr uint32_t kMagicNanos = 0xa1b23c4d;

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

inline uint32_t field32(const ClassicFormat& f, const uint8_t* p) { return f.bigEndian ? be32(p) : le32(p); }

std::string text(const char* fmt, auto... args) {
  char buf[PCAP_ERRBUF_SIZE];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

std::optional<ClassicFormat> MappableFormat(std::span<const uint8_t> h) {
  if (h.size() < kClassicFileHeader) return std::nullopt;
  ClassicFormat f;
  const uint32_t magic = le32(h.data());
  if (magic == kMagicMicros || magic == kMagicNanos) {
    f.bigEndian = false;
  } else if (be32(h.data()) == kMagicMicros || be32(h.data()) == kMagicNanos) {
    f.bigEndian = true;
  } else {
    return std::nullopt;  // pcapng, the patched formats, not a capture
  }
  f.nanos = (f.bigEndian ? be32(h.data()) : magic) == kMagicNanos;
  const uint16_t major = f.bigEndian ? be16(h.data() + 4) : le16(h.data() + 4);
  const uint16_t minor = f.bigEndian ? be16(h.data() + 6) : le16(h.data() + 6);
  // Before 2.4 libpcap may swap the two lengths of a record; after it, the
  // format is not one this walk knows.
  if (major != 2 || minor != 4) return std::nullopt;
  const uint32_t snaplen = field32(f, h.data() + 16);
  const uint32_t link = field32(f, h.data() + 20);
  if (link != 0 && link != 1 && link != 113) return std::nullopt;
  // libpcap rewrites fields of a Linux cooked frame written in the other
  // byte order in place.
  f.swapped = f.bigEndian != (std::endian::native == std::endian::big);
  if (f.swapped && link == 113) return std::nullopt;
  f.linkType = int32_t(link);
  f.snaplen = snaplen == 0 || snaplen > kClassicMaxCaplen ? kClassicMaxCaplen : snaplen;
  return f;
}

RecordStep ParseRecord(const ClassicFormat& f, std::span<const uint8_t> bytes, bool atEnd, RecordView* out,
                       std::string* error) {
  const size_t avail = bytes.size();
  if (avail < kClassicRecordHeader) {
    if (!atEnd) {
      out->size = kClassicRecordHeader;
      return RecordStep::kNeedMore;
    }
    if (avail == 0) return RecordStep::kEnd;
    *error = text("truncated dump file; tried to read %zu header bytes, only got %zu", kClassicRecordHeader, avail);
    return RecordStep::kError;
  }
  const uint8_t* p = bytes.data();
  pcap_pkthdr& h = out->header;
  const uint32_t caplen = DecodeRecordHeader(f, p, h);
  if (caplen > kClassicMaxCaplen) {
    *error = caplen > f.snaplen
                 ? text("invalid packet capture length %u, bigger than snaplen of %d", caplen, int(f.snaplen))
                 : text("invalid packet capture length %u, bigger than maximum of %u", caplen, kClassicMaxCaplen);
    return RecordStep::kError;
  }
  const size_t have = avail - kClassicRecordHeader;
  const size_t need = kClassicRecordHeader + caplen;
  if (avail < need) {
    if (!atEnd) {
      out->size = need;
      return RecordStep::kNeedMore;
    }
    // A record above the snapshot length is read in two parts, the frame
    // up to the snapshot length and the rest skipped; the text names the
    // part that was cut.
    if (caplen > f.snaplen && have < f.snaplen) {
      *error = text("truncated dump file; tried to read %d captured bytes, only got %zu", int(f.snaplen), have);
    } else {
      *error = text("truncated dump file; tried to read %u captured bytes, only got %zu", caplen, have);
    }
    return RecordStep::kError;
  }
  // Bytes beyond the snapshot length are skipped, not handed on.
  h.caplen = caplen > f.snaplen ? f.snaplen : caplen;
  out->data = p + kClassicRecordHeader;
  out->size = need;
  return RecordStep::kRecord;
}

}  // namespace zq::agents::proto::pcap
