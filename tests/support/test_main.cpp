// The main of every test program: GoogleTest's, with the library put back to
// its state at load before and after each test (support/reset_all.h).
#include <gtest/gtest.h>

#include "support/reset_all.h"

namespace {

class ResetAroundEachTest : public ::testing::EmptyTestEventListener {
    // Before the fixture is made: the test meets the state at load.
    void OnTestStart(const ::testing::TestInfo&) override { orbex::ResetAllForTests(); }
    // After the fixture is gone: nothing the test left running reaches the next.
    void OnTestEnd(const ::testing::TestInfo&) override { orbex::ResetAllForTests(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    orbex::KeepLoadStateForTests();
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetAroundEachTest);
    return RUN_ALL_TESTS();
}
