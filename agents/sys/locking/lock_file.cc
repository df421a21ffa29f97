/*
 * Takes a process-wide exclusive flock on a named file, creating its directory chain first.
 * LockProcess builds the directories with MakeDirs, opens or creates the file, stores the
 * descriptor in g_lock_fd and passes it to LockFileNoBlock. That function clears O_NONBLOCK and
 * tries the lock once, retrying only when the call is interrupted.
 */
#include "agents/sys/locking/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/status/status.h"
#include "fmt/format.h"
#include "log/log.h"

namespace zq::agents::sys::locking {
namespace {

// The lock's descriptor: held until the process ends, never closed.
int g_lock_fd = -1;

absl::Status ErrnoStatus(std::string_view what, const std::string& path, int err) {
  return absl::Status(absl::ErrnoToStatusCode(err),
                      fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// mkdir -p with mode 0755. On failure names the directory that failed.
bool MakeDirs(const std::string& dir, std::string* failed, int* err) {
  struct stat st;
  // An empty path, or one that exists, ends the recursion; an existing non-directory fails with
  // ENOTDIR.
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode)) {
      *failed = dir;
      *err = ENOTDIR;
      return false;
    }
    return true;
  }
  size_t slash = dir.find_last_of('/');
  // slash > 0 keeps a leading "/" from recursing on an empty parent: for "/tmp/x/a", "/tmp"
  // exists, so "/tmp/x" is made, then "/tmp/x/a".
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(dir.substr(0, slash), failed, err)) return false;
  }
  // EEXIST is accepted, so another process creating the same directory in between does not cause a
  // failure.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *failed = dir;
    *err = errno;
    return false;
  }
  return true;
}

}  // namespace

absl::Status LockFileNoBlock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ErrnoStatus("fcntl", std::to_string(fd), errno);
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return ErrnoStatus("fcntl", std::to_string(fd), errno);
  }
  int rc;
  do {
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; only EINTR is retried.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return absl::Status(absl::ErrnoToStatusCode(errno), std::strerror(errno));
  }
  return absl::OkStatus();
}

absl::Status LockProcess(const std::string& dir, const std::string& name) {
  std::string failed;
  int err = 0;
  if (!MakeDirs(dir, &failed, &err)) {
    // The death test expects exit status 1 with this message naming the first directory that
    // failed.
    log::Fatalf("error creating locking directory ({}): {}", failed, std::strerror(err));
  }
  // With an empty dir the name alone is used, relative to the working directory.
  std::string path = dir.empty() ? name : dir + "/" + name;
  // Read-only access is enough for flock; the 0400 mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  // Kept open whatever the outcome, as the process-wide holder of the lock.
  g_lock_fd = fd;
  return LockFileNoBlock(fd);
}

}  // namespace zq::agents::sys::locking
