// Entry point of every test program: the stage's test cases linked in
// from their object libraries register themselves with GoogleTest.
#include <gmock/gmock.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
