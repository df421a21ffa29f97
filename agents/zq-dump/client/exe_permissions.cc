/*
 * Decides whether a file may be run as the capture helper. It stats the file, which follows
 * symlinks, and requires a regular file owned by uid 0 or by the effective uid. It then turns the
 * permission bits into nine letters and compares them exactly in strict mode or letter by letter
 * against a ceiling otherwise. The first failing check returns FailedPrecondition with the path
 * quoted.
 */
#include "agents/zq-dump/client/exe_permissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "xnet/quote.h"
#include "fmt/format.h"

namespace zq::agents::zq_dump::client {

using xnet::Quote;

// Letter i tests bit 0400 >> i, from owner read (i = 0) down to other execute (0001): 0755 gives
// rwxr-xr-x.
std::string PermissionText(unsigned mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string text(9, '-');
  for (int i = 0; i < 9; i++) {
    if (mode & (0400u >> i)) text[static_cast<size_t>(i)] = kLetters[i];
  }
  return text;
}

absl::Status CheckExePermissions(const std::string& path, bool strict) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return absl::FailedPreconditionError(
        fmt::format("Could not stat() file {}: {}", Quote(path), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError(fmt::format("File {} is not a regular file", Quote(path)));
  }
  uid_t euid = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != euid) {
    return absl::FailedPreconditionError(fmt::format(
        "File {} is owned by uid {}, expected root or {}", Quote(path), st.st_uid, euid));
  }
  // Masking with 0777 keeps only the nine permission bits; file type, set-id and sticky bits are
  // not compared.
  std::string text = PermissionText(st.st_mode & 0777);
  if (text.size() < 9) {
    return absl::FailedPreconditionError(fmt::format(
        "File permissions for {} are {} and length >={} expected", Quote(path), Quote(text), 9));
  }
  if (strict) {
    constexpr std::string_view kExpected = "r-x------";
    if (text != kExpected) {
      return absl::FailedPreconditionError(
          fmt::format("File permissions for {} are {} and expected {}", Quote(path), Quote(text),
                      Quote(kExpected)));
    }
    return absl::OkStatus();
  }
  constexpr std::string_view kReference = "rwxr-xr--";
  // Any letter present where the ceiling has '-' fails, and missing letters are allowed. 0755
  // fails at position 8 ('x' against '-'), while 0500 passes.
  for (size_t i = 0; i < 9; i++) {
    if (text[i] != '-' && kReference[i] == '-') {
      return absl::FailedPreconditionError(
          fmt::format("File permissions for {} are {} and that's more permissive than {}",
                      Quote(path), Quote(text), Quote(kReference)));
    }
  }
  return absl::OkStatus();
}

}  // namespace zq::agents::zq_dump::client
