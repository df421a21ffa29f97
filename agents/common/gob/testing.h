// Test helpers: byte strings written as hex, and in-memory sources and
// sinks for the stream.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agents/common/gob/stream.h"

namespace zq::agents::common::gob::testing {

// "1F FF 83" -> bytes; blanks are ignored.
inline std::string Hex(std::string_view text) {
  std::string out;
  int nibble = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", c);
    out += b;
  }
  return out;
}

// Hands out its bytes `step` at a time, so framing across reads is tested.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string bytes, size_t step = 4096) : bytes_(std::move(bytes)), step_(step) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t step_;
  size_t pos_ = 0;
};

class StringSink : public ByteSink {
 public:
  absl::Status WriteAll(std::string_view bytes) override {
    out.append(bytes);
    return absl::OkStatus();
  }
  std::string out;
};

}  // namespace zq::agents::common::gob::testing
