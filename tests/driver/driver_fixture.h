// A machine with a fresh hive on which the driver can be loaded and unloaded.
#pragma once

#include <string>

#include "driver/driver_state.h"
#include "emu/io/driver_loader.h"
#include "emu/registry/hive.h"
#include "tests/driver/driver_harness.h"
#include "tests/support/machine_test.h"

inline constexpr char16_t VersionKey[] = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";

class DriverTest : public MachineTest {
protected:
    ~DriverTest() override {
        if (driver != nullptr) emu::io::UnloadDriver(driver);
    }

    NTSTATUS Load(emu::io::RegistryPathForm form = emu::io::RegistryPathForm::Terminated) {
        return emu::io::LoadDriver(DriverEntry, ServiceKey, &driver, form);
    }

    void Unload() {
        emu::io::UnloadDriver(driver);
        driver = nullptr;
    }

    PDRIVER_OBJECT driver = nullptr;
};
