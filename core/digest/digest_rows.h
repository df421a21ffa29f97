// The table test over digest rows (testing.h): a test file declares
// `TEST_P(DigestRows, Digests) { Check(GetParam()); }` and instantiates it
// with its tables. The test files share one program, so each names the
// suite its own way (`using MyRows = DigestRows;`): two patterns under one
// suite name would both run for every row.
#pragma once

#include <gtest/gtest.h>

#include "core/digest/settings.h"
#include "core/digest/testing.h"

namespace zq::core::digest::testing {

class DigestRows : public ::testing::TestWithParam<Row> {
 protected:
  static void Check(const Row& r) {
    auto o = ::zq::core::digest::testing::Run(r.config, r.flags, r.input);
    EXPECT_EQ(o.digest, r.digest) << r.input;
    EXPECT_EQ(o.verb, r.verb) << r.input;
    EXPECT_EQ(o.truncated, r.truncated) << r.input;
  }
};

}  // namespace zq::core::digest::testing
