#include "core/os/readlink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zq::core::os {

absl::StatusOr<std::string> Readlink(const std::string& path) {
  // readlink does not say how long the target is: a result that fills the
  // whole buffer may have been cut, so read again with a bigger one.
  for (size_t size = 128;; size *= 2) {
    std::vector<char> buf(size);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      int err = errno;
      return absl::Status(absl::ErrnoToStatusCode(err), "readlink " + path + ": " + strerror(err));
    }
    if (static_cast<size_t>(n) < size) {
      std::string target(buf.data(), static_cast<size_t>(n));
      return target.substr(0, target.find('\0'));
    }
  }
}

}  // namespace zq::core::os
