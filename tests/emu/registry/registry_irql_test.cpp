/*
 * Calls registry routines at DISPATCH_LEVEL and expects each to fail with one report. The
 * arguments are prepared at the normal level and fit a real key, so the raised level is the reason
 * for the failure. Each call sits in a lambda, which lets one loop raise the level, call, lower it
 * and check.
 */
#include <functional>

#include "tests/emu/registry/registry_test.h"

namespace {

class RegistryIrqlTest : public RegistryTest {};

TEST_F(RegistryIrqlTest, EveryRegistryRoutineAbovePassiveLevelIsReportedAndFails) {
    HANDLE key = Open(ServiceKey);
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, ServiceKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE, NULL, NULL);
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"Start");
    ULONG value = 7;
    ULONG resultLength;
    KEY_VALUE_PARTIAL_INFORMATION info;
    HANDLE opened;
    RTL_QUERY_REGISTRY_TABLE table[] = {{NULL, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Start"), &value, 0, NULL, 0}, {}};

    const std::function<NTSTATUS()> calls[] = {
        [&] { return ZwOpenKey(&opened, KEY_READ, &attributes); },
        [&] { return ZwCreateKey(&opened, KEY_READ, &attributes, 0, NULL, 0, NULL); },
        [&] { return ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &info, sizeof(info), &resultLength); },
        [&] { return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value)); },
        [&] { return ZwDeleteValueKey(key, &valueName); },
        [&] { return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ServiceKey, table, NULL, NULL); },
        [&] { return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, ServiceKey, u"Start", REG_DWORD, &value, sizeof(value)); },
        [&] { return RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, ServiceKey, u"Start"); },
    };
    for (const auto& call : calls) {
        // A new capture for each turn, so one call's report cannot count for the next.
        emu::verifier::Capture capture;
        const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        const NTSTATUS status = call();
        // Lowered before the checks, since a failing ASSERT leaves the test at once and would
        // leave the level raised.
        KfLowerIrql(old);
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << "call " << (&call - calls);
        ASSERT_EQ(capture.Taken().size(), 1u) << "call " << (&call - calls);
        EXPECT_EQ(capture.Taken()[0].rule, "RegistryAbovePassive");
    }
    // The variable is both the query's target and the data of the writes. A query that ran would
    // make it 3, and a write that ran would put 7 in the hive.
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(emu::registry::GetDword(ServiceKey, u"Start"), 3u) << "the hive is untouched";
    ZwClose(key);
}

}  // namespace
