// Test support: where the real-traffic tests find their captures, and what
// a missing one means.
//
// The committed captures are read from the source tree. ZQ_MYSQL_CAPTURES
// names a directory of captures recorded afresh by tests/mariadb/capture.py
// instead; only then are the cases listed whose captures are too large to
// commit (FreshOnly). A capture a test needs that is not there skips the
// test on a developer's machine but fails it in CI (CI=true), so that CI
// cannot pass with a capture test that did not run; and a directory that
// holds no capture at all (ZQ_MYSQL_CAPTURES misspelt, say) fails every
// test that reads it, anywhere.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zq::agents::proto::mysql::testing {

// True when captures recorded afresh are in use (ZQ_MYSQL_CAPTURES is set).
inline bool FreshCaptures() { return std::getenv("ZQ_MYSQL_CAPTURES") != nullptr; }

// The directory of captures, ending in '/': ZQ_MYSQL_CAPTURES when set,
// else `committed`.
inline std::string CaptureDir(const std::string& committed) {
  const char* d = std::getenv("ZQ_MYSQL_CAPTURES");
  std::string dir = d ? d : committed;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// `cases` when captures recorded afresh are in use, else none: the cases
// whose captures are recorded only at test time.
template <class T>
std::vector<T> FreshOnly(std::vector<T> cases) {
  return FreshCaptures() ? cases : std::vector<T>{};
}

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}

struct CaptureCheck {
  bool missing = false;
  bool fails = false;  // rather than skipping
  std::string why;
};

// Whether DIR holds NAME.pcap, and if not, whether the test skips or fails.
inline CaptureCheck CheckCapture(const std::string& dir, const std::string& name) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(dir + name + ".pcap", ec)) return {};
  bool any = false;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pcap") {
      any = true;
      break;
    }
  }
  if (!any) return {true, true, dir + " holds no capture (is ZQ_MYSQL_CAPTURES right?)"};
  return {true, InCI(), name + ".pcap was not recorded into " + dir};
}

}  // namespace zq::agents::proto::mysql::testing

// Ends the test when capture NAME is not in DIR: skipped, or failed in CI
// or when DIR holds no capture at all.
#define ZQ_NEED_CAPTURE(dir, name)                                                   \
  do {                                                                               \
    const auto zq_capture = ::zq::agents::proto::mysql::testing::CheckCapture(dir, name); \
    if (zq_capture.missing) {                                                        \
      if (zq_capture.fails) FAIL() << zq_capture.why;                                \
      GTEST_SKIP() << zq_capture.why;                                                \
    }                                                                                \
  } while (0)
