// Opening a classic pcap file for a record walk in place.
//
// Contract: OpenClassicFile(fd) answers for a regular file whose header
// MappableFormat accepts: its format, its size when looked at, and a
// descriptor of its own (close-on-exec, the caller closes it), so the
// caller's descriptor may be closed meanwhile. Anything else (a pipe, a
// short or foreign header, a failed duplicate) is nullopt and leaves the
// file to libpcap.
#pragma once

#include <cstdint>
#include <optional>

#include "agents/proto/pcap/classic_records.h"

namespace zq::agents::proto::pcap {

struct ClassicFile {
  int fd = -1;
  uint64_t size = 0;
  ClassicFormat format;
};

std::optional<ClassicFile> OpenClassicFile(int fd);

}  // namespace zq::agents::proto::pcap
