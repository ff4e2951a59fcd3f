// A test that runs on a freshly booted emulated machine and fails on any verifier report.
#pragma once

#include <gtest/gtest.h>

#include "emu/kernel/machine.h"
#include "emu/verifier/verifier.h"

class MachineTest : public testing::Test {
protected:
    explicit MachineTest(emu::MachineOptions options = {}) : machine(options) {}

    void TearDown() override {
        for (const emu::verifier::Violation& v : emu::verifier::TakeUncaptured()) {
            ADD_FAILURE() << "verifier: " << v.rule << ": " << v.object << " at " << v.where;
        }
    }

    emu::Machine machine;
};
