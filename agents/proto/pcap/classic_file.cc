/*
 * Accepts a descriptor only when it is a regular file whose first 24 bytes, read with pread so the
 * caller's file offset is untouched, pass MappableFormat; it then duplicates the descriptor
 * close-on-exec and records the size fstat saw.
 */
#include "agents/proto/pcap/classic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq::agents::proto::pcap {

std::optional<ClassicFile> OpenClassicFile(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  uint8_t header[kClassicFileHeader];
  if (pread(fd, header, sizeof header, 0) != ssize_t(sizeof header)) return std::nullopt;
  const auto format = MappableFormat(header);
  if (!format) return std::nullopt;
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  return ClassicFile{own, uint64_t(st.st_size), *format};
}

}  // namespace zq::agents::proto::pcap
