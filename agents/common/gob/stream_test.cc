/*
 * Drives MessageReader over in-memory sources. It covers frames split at every read size,
 * malformed and oversized counts, the largest allowed message and a source that fails.
 */
#include "agents/common/gob/stream.h"

#include <gtest/gtest.h>

#include "agents/common/gob/testing.h"

namespace zq::agents::common::gob {
namespace {

using testing::Hex;
using testing::StringSource;

TEST(GobMessages, FramesSurviveAnyReadSize) {
  std::string stream;
  AppendMessage(stream, "abc");
  AppendMessage(stream, std::string(300, 'x'));  // count needs two bytes
  // A step of 1 turns every byte into a separate Read, so a count's prefix and its bytes arrive in
  // separate calls. 300 is above 127, so its count takes a prefix plus two bytes.
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    StringSource src(stream, step);
    MessageReader r(src);
    std::string_view m;
    ASSERT_TRUE(r.Next(m).ok()) << step;
    EXPECT_EQ(m, "abc");
    ASSERT_TRUE(r.Next(m).ok()) << step;
    EXPECT_EQ(m, std::string(300, 'x'));
    // After both messages, the end of the stream falls between messages and is a clean OutOfRange.
    EXPECT_TRUE(absl::IsOutOfRange(r.Next(m))) << step;
  }
}

TEST(GobMessages, BrokenFramesAreErrors) {
  // "FE 01" announces two count bytes but has one, so EOF comes with got at 1. "F7" negates to 9,
  // above the eight the head allows. "FD 10 00 01" reads 0x100001, one past kMaxMessage.
  struct Case {
    const char* name;
    std::string bytes;
    absl::StatusCode code;
  } cases[] = {
      {"cut in the count", Hex("FE 01"), absl::StatusCode::kDataLoss},
      {"cut in the body", Hex("05 01 02"), absl::StatusCode::kDataLoss},
      {"empty message", Hex("00"), absl::StatusCode::kInvalidArgument},
      {"nine-byte count", Hex("F7 00"), absl::StatusCode::kInvalidArgument},
      // 2^40 bytes announced: refused before anything is reserved.
      {"oversized", Hex("FB 01 00 00 00 00 41"), absl::StatusCode::kInvalidArgument},
      {"one past the limit", Hex("FD 10 00 01 41"), absl::StatusCode::kInvalidArgument},
  };
  for (const auto& c : cases) {
    StringSource src(c.bytes);
    MessageReader r(src);
    std::string_view m;
    EXPECT_EQ(r.Next(m).code(), c.code) << c.name;
  }
}

TEST(GobMessages, LargestMessageIsAccepted) {
  std::string stream;
  // The limit is inclusive because Next refuses only counts above kMaxMessage.
  AppendMessage(stream, std::string(kMaxMessage, 'y'));
  StringSource src(stream);
  MessageReader r(src);
  std::string_view m;
  ASSERT_TRUE(r.Next(m).ok());
  EXPECT_EQ(m.size(), kMaxMessage);
}

class FailingSource : public ByteSource {
 public:
  absl::StatusOr<size_t> Read(char*, size_t) override { return absl::UnavailableError("reset by peer"); }
};

TEST(GobMessages, SourceErrorsPassThrough) {
  FailingSource src;
  MessageReader r(src);
  std::string_view m;
  // The source's status comes back unchanged from the first Byte call instead of being taken for
  // EOF.
  EXPECT_EQ(r.Next(m).code(), absl::StatusCode::kUnavailable);
}

}  // namespace
}  // namespace zq::agents::common::gob
