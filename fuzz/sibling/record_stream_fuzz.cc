// The reader of the sibling agent's record stream on arbitrary bytes: it
// must end every stream with a status (never a crash, a throw or an
// allocation the input merely announced), and a record it returns must be
// one it could have read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agents/common/gob/record_reader.h"

namespace {

using namespace zq::agents::common;

class Bytes : public gob::ByteSource {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // Odd read sizes, so messages straddle reads.
    n = std::min({n, size_ - pos_, size_t{7} + pos_ % 13});
    std::copy_n(data_ + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes src(data, size);
  gob::MetricAgentDataReader reader(src);
  for (size_t records = 0;; ++records) {
    MetricAgentData d;
    if (!reader.Read(d).ok()) break;
    // Every text came out of the input.
    if (d.Name.size() + d.Value.size() > size) std::abort();
    if (records > size) std::abort();  // each record takes input bytes
  }
  return 0;
}
