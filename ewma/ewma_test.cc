/*
 * Checks each average against hand-computed blends: the simple average's first-sample rule and its
 * fixed weight of 2/31, the variable average's ten-sample warm-up and its start from the mean, Set
 * ending the warm-up, and the factory choosing by an exact age of 30.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq::ewma {
namespace {

TEST(SimpleEWMA, FirstSampleBecomesTheValueThenBlends) {
  SimpleEWMA a;
  EXPECT_EQ(a.Value(), 0);
  a.Add(4);
  EXPECT_EQ(a.Value(), 4);
  a.Add(35);
  // 35 gets weight 2/31 and the old 4 gets 29/31, which is about 6.0.
  EXPECT_DOUBLE_EQ(a.Value(), 35 * 2.0 / 31 + 4 * 29.0 / 31);
}

TEST(SimpleEWMA, ConstantInputStaysPut) {
  SimpleEWMA a;
  for (int i = 0; i < 100; ++i) a.Add(2.5);
  EXPECT_NEAR(a.Value(), 2.5, 1e-12);
}

TEST(VariableEWMA, ZeroUntilTheEleventhSampleWhichStartsFromTheMean) {
  VariableEWMA a(1.0 / 3);
  for (int i = 1; i <= 10; ++i) {
    a.Add(i);
    EXPECT_EQ(a.Value(), 0) << "sample " << i;
  }
  a.Add(20);  // mean of 1..10 is 5.5
  // With decay 1/3, 5.5 * 2/3 + 20/3 is about 10.33.
  EXPECT_DOUBLE_EQ(a.Value(), 5.5 * (2.0 / 3) + 20.0 / 3);
  double v = a.Value();
  a.Add(2);
  EXPECT_DOUBLE_EQ(a.Value(), v * (2.0 / 3) + 2.0 / 3);
}

TEST(VariableEWMA, SetEndsTheWarmUp) {
  VariableEWMA a(0.5);
  a.Set(3);
  EXPECT_EQ(a.Value(), 3);
  a.Add(5);
  // With decay 0.5, 3 * 0.5 + 5 * 0.5 = 4.
  EXPECT_EQ(a.Value(), 4);
}

TEST(NewMovingAverage, AgeThirtyIsSimpleOtherAgesVariable) {
  struct Case {
    double age;
    bool simple;
  };
  for (const Case& c : std::vector<Case>{{30, true}, {5, false}, {1, false}, {29.5, false}}) {
    auto a = NewMovingAverage(c.age);
    a->Add(7);
    // The simple average takes 7 at once, while a variable one still warming up reports 0, so
    // Value() tells the kinds apart; 29.5 is not exactly 30.
    EXPECT_EQ(a->Value() == 7, c.simple) << "age " << c.age;
    EXPECT_EQ(dynamic_cast<SimpleEWMA*>(a.get()) != nullptr, c.simple) << "age " << c.age;
  }
  // Age 5 gives the decay 1/3.
  auto a = NewMovingAverage(5);
  for (int i = 0; i < 10; ++i) a->Add(3);
  a->Add(6);
  // Ten 3s have a mean of 3; 6 blends in with weight 1/3, giving 2 + 2 = 4.
  EXPECT_DOUBLE_EQ(a->Value(), 3 * (2.0 / 3) + 6.0 / 3);
}

}  // namespace
}  // namespace zq::ewma
