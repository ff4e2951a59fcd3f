// NT_ASSERT on the emulated machine: a false invariant is a verifier report naming where it stands.
#include "platform/kernel.h"
#include "tests/support/machine_test.h"

namespace {

using KernelAssertions = MachineTest;

TEST_F(KernelAssertions, AFalseAssertionIsReportedWithItsFileAndLine) {
    emu::verifier::Capture capture;
    LONG count = 1;
    NT_ASSERT(count == 1);
    EXPECT_TRUE(capture.Taken().empty());
    const int line = __LINE__ + 1;
    NT_ASSERT(count == 0);
    ASSERT_EQ(capture.Taken().size(), 1u);
    const emu::verifier::Violation v = capture.Taken()[0];
    EXPECT_EQ(v.rule, "AssertionFailed");
    EXPECT_EQ(v.object, "count == 0");
    EXPECT_EQ(v.where, std::string(__FILE__) + ":" + std::to_string(line));
}

}  // namespace
