// A machine with the simple bus and the test's function driver loaded.
#pragma once

#include "emu/pnp/simple_bus.h"
#include "tests/emu/pnp/function_driver.h"
#include "tests/support/machine_test.h"

class PnpTest : public MachineTest {
protected:
    void SetUp() override { pnp_test::Load(); }
    void TearDown() override {
        pnp_test::Unload();
        MachineTest::TearDown();
    }

    pnp_test::FunctionDriver& function = pnp_test::Function();
    emu::pnp::SimpleBus bus;
};
