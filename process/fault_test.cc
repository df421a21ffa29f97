/*
 * Checks that a Fault keeps the stack of the thread that built it and shares it with copies, that
 * CatchFault turns every kind of throw into a Fault text or gives nothing, and that CurrentStack
 * names its caller.
 */
#include "process/fault.h"

#include <gtest/gtest.h>

#include <stdexcept>

// Outside any namespace and not inlined, so the stack shows its name.
__attribute__((noinline)) void ZqFaultTestThrowingFunction() {
  throw zq::process::Fault("index out of range");
}

__attribute__((noinline)) std::string ZqFaultTestStackTaker() {
  return zq::process::CurrentStack();
}

namespace zq::process {
namespace {

TEST(Fault, RecordsTheThrowersStack) {
  auto f = CatchFault([] { ZqFaultTestThrowingFunction(); });
  ASSERT_TRUE(f.has_value());
  EXPECT_STREQ(f->what(), "index out of range");
  EXPECT_NE(f->stack().find("ZqFaultTestThrowingFunction"), std::string::npos) << f->stack();
  // The copy shares the recorded frames, so its stack text equals the original's.
  Fault copy = *f;
  EXPECT_EQ(copy.stack(), f->stack());
}

TEST(Fault, BoundaryTurnsAnyExceptionIntoAFault) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"normal return", [] {}, std::nullopt},
      {"std exception", [] { throw std::out_of_range("vector::at"); }, "vector::at"},
      {"fault", [] { throw Fault("boom"); }, "boom"},
      {"non-exception value", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    auto f = CatchFault(c.body);
    // A normal return must give no fault, and each throw a fault with the expected text.
    EXPECT_EQ(f ? std::optional<std::string>(f->text()) : std::nullopt, c.want) << c.name;
  }
}

TEST(Fault, CurrentStackNamesTheCaller) {
  EXPECT_NE(ZqFaultTestStackTaker().find("ZqFaultTestStackTaker"), std::string::npos);
}

}  // namespace
}  // namespace zq::process
