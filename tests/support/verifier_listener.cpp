// Test main: every verifier report that no test captured fails the test during which it came.
#include <gtest/gtest.h>

#include "emu/verifier/verifier.h"

namespace {

class VerifierListener : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { Flush(); }
    void OnTestPartResult(const testing::TestPartResult&) override {}

public:
    static void Flush() {
        for (const emu::verifier::Violation& v : emu::verifier::TakeUncaptured()) {
            ADD_FAILURE() << "verifier: " << v.rule << ": " << v.object << " at " << v.where;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new VerifierListener);
    return RUN_ALL_TESTS();
}
