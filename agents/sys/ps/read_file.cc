#include "agents/sys/ps/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>


namespace zq::agents::sys::ps {

std::optional<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  // 256 KiB chunks: /proc/net/tcp of a busy host is large, and procfs hands
  // out whole lines per read.
  constexpr size_t kChunk = 256 * 1024;
  while (out.size() < max_bytes) {
    size_t old = out.size();
    out.resize(old + kChunk);
    ssize_t n = ::read(fd, out.data() + old, kChunk);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(old);
        continue;
      }
      int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  ::close(fd);
  return out;
}

}  // namespace zq::agents::sys::ps
