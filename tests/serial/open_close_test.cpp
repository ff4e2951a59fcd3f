// Open, cleanup and close through an application's handle.
#include <gtest/gtest.h>

#include "tests/serial/com_port_test.h"

namespace {

class OpenClose : public ComPortTest {};

TEST_F(OpenClose, BytesWrittenComeBackThroughTheLoopback) {
    PassReaderStart();
    auto write = StartWrite("hello");
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(write->Result().Information, 5u);
    PendingRead read = StartRead(5);
    ASSERT_EQ(read.request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.request->Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(read.Bytes(), "hello");
    EXPECT_EQ(File().Close(), STATUS_SUCCESS);
}

}  // namespace
