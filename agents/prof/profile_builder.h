// ProfileBuilder: collects stack samples and writes them in the
// gzip-compressed protocol-buffer profile format (profile.proto), the
// format `go tool pprof` and the service read.
//
// Contract:
// - Stacks are lists of program counters, innermost first. The first is
//   the sampled address itself when `leafIsPC`, else every entry is a
//   return address and is looked up one byte earlier (inside the call).
// - Every distinct address becomes a location with its function name
//   (demangled) and its mapping from /proc/self/maps; identical stacks with
//   identical labels are merged, their values added.
// - Not thread-safe: one builder per profile write.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace zq::agents::prof {

struct ValueType {
  std::string type;
  std::string unit;
};

class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, int64_t period);

  void SetTime(int64_t timeNanos, int64_t durationNanos) {
    timeNanos_ = timeNanos;
    durationNanos_ = durationNanos;
  }
  void AddSample(std::span<const uintptr_t> stack, std::span<const int64_t> values, bool leafIsPC = false,
                 const std::vector<std::pair<std::string, std::string>>& labels = {});
  // The gzipped profile.
  absl::StatusOr<std::string> Encode();

 private:
  uint64_t LocationFor(uintptr_t addr);

  std::vector<ValueType> sampleTypes_;
  ValueType periodType_;
  int64_t period_;
  int64_t timeNanos_ = 0;
  int64_t durationNanos_ = 0;

  struct SampleKey {
    std::vector<uint64_t> locations;
    std::vector<std::pair<std::string, std::string>> labels;
    auto operator<=>(const SampleKey&) const = default;
  };
  std::map<SampleKey, std::vector<int64_t>> samples_;
  std::map<uintptr_t, uint64_t> locationByAddr_;
};

}  // namespace zq::agents::prof
