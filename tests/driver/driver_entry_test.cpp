#include <array>
#include <optional>

#include "driver/dispatch.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/pool.h"
#include "tests/driver/driver_fixture.h"

namespace {

using emu::registry::GetDword;

struct Parameter {
    const char16_t* name;
    ULONG DriverParameters::*field;
    uint32_t stored;
    ULONG firstLoad;
};

constexpr std::array<Parameter, 5> Parameters = {{
    {u"ForceFifoEnable", &DriverParameters::ForceFifoEnable, 1, 1},
    {u"RxFIFO", &DriverParameters::RxFifo, 8, 8},
    {u"TxFIFO", &DriverParameters::TxFifo, 14, 14},
    {u"PermitShare", &DriverParameters::PermitShare, 0, 0},
    {u"LogFifo", &DriverParameters::LogFifo, 0, 1},
}};

TEST_F(DriverTest, FirstLoadCreatesTheFiveParametersAndLogFifoIsOnlyOnThen) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    for (const Parameter& p : Parameters) {
        SCOPED_TRACE(std::string(p.name, p.name + std::char_traits<char16_t>::length(p.name)));
        EXPECT_EQ(GetDword(ServiceKey, p.name), p.stored);
        EXPECT_EQ(DriverSettings.*p.field, p.firstLoad);
    }
    EXPECT_EQ(DriverSettings.DriverObject, driver);

    Unload();
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(DriverSettings.LogFifo, 0u);
    EXPECT_EQ(DriverSettings.TxFifo, 14u);
}

TEST_F(DriverTest, StoredValuesAreTakenAsTheyAre) {
    emu::registry::SetDword(ServiceKey, u"RxFIFO", 14);
    emu::registry::SetDword(ServiceKey, u"TxFIFO", 99);
    emu::registry::SetDword(ServiceKey, u"LogFifo", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(DriverSettings.RxFifo, 14u);
    EXPECT_EQ(DriverSettings.TxFifo, 99u);
    EXPECT_EQ(DriverSettings.LogFifo, 1u);
    EXPECT_EQ(GetDword(ServiceKey, u"TxFIFO"), 99u);
}

TEST_F(DriverTest, TheAbsenceMarkerReadsAsAbsentAndIsReplaced) {
    for (const Parameter& p : Parameters) emu::registry::SetDword(ServiceKey, p.name, 1234567);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    for (const Parameter& p : Parameters) {
        EXPECT_EQ(GetDword(ServiceKey, p.name), p.stored);
        EXPECT_EQ(DriverSettings.*p.field, p.firstLoad);
    }
}

// A value of the wrong type fails the query where it stands: what came before it was stored and
// completed, what follows stays 0 and is not written back.
TEST_F(DriverTest, AFailedQueryLeavesUnstoredFieldsZeroAndWritesNothingForThem) {
    emu::registry::SetString(ServiceKey, u"RxFIFO", u"8");
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(DriverSettings.ForceFifoEnable, 1u);
    EXPECT_EQ(GetDword(ServiceKey, u"ForceFifoEnable"), 1u);
    EXPECT_EQ(DriverSettings.RxFifo, 0u);
    EXPECT_EQ(emu::registry::GetString(ServiceKey, u"RxFIFO"), u"8");
    for (const Parameter& p : {Parameters[2], Parameters[3], Parameters[4]}) {
        EXPECT_EQ(DriverSettings.*p.field, 0u);
        EXPECT_FALSE(emu::registry::Get(ServiceKey, p.name).has_value());
    }
}

TEST_F(DriverTest, AParameterQueryWithoutPoolLeavesTheDefaultsUnwrittenButLoads) {
    // The first allocation copies the registry path; the second is the query's own path copy.
    emu::faults::FailNth(emu::faults::Kind::Pool, 2);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(DriverSettings.TxFifo, 0u);
    EXPECT_FALSE(emu::registry::Get(ServiceKey, u"TxFIFO").has_value());
    EXPECT_EQ(OsVersionCode, 0x33u);
}

TEST_F(DriverTest, NoPoolForTheRegistryPathMeansTheDriverDoesNotLoad) {
    emu::faults::FailNth(emu::faults::Kind::Pool, 1);
    EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver, nullptr);
    EXPECT_FALSE(emu::registry::Get(ServiceKey, u"ForceFifoEnable").has_value());
    EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, 0u);
}

TEST_F(DriverTest, ServiceKeyPathIsACountedCopyEvenWithoutATerminator) {
    ASSERT_EQ(Load(emu::io::RegistryPathForm::Unterminated), STATUS_SUCCESS);
    std::u16string copy(reinterpret_cast<const char16_t*>(ServiceKeyPath.Buffer), ServiceKeyPath.Length / 2);
    EXPECT_EQ(copy, ServiceKey);
    EXPECT_EQ(ServiceKeyPath.MaximumLength, ServiceKeyPath.Length);
    // The parameters are still found: the query works on a terminated copy of its own.
    EXPECT_EQ(GetDword(ServiceKey, u"TxFIFO"), 14u);
}

struct VersionCase {
    std::optional<std::u16string> currentVersion;  // nothing: the value is missing
    ULONG code;
};

class OsVersionTest : public DriverTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(OsVersionTest, GenerationFromCurrentVersion) {
    emu::registry::DeleteValue(VersionKey, u"CurrentVersion");
    if (GetParam().currentVersion) emu::registry::SetString(VersionKey, u"CurrentVersion", *GetParam().currentVersion);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(OsVersionCode, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Versions, OsVersionTest,
                         testing::Values(VersionCase{u"5.0", 0x32}, VersionCase{u"5.1", 0x33},
                                         VersionCase{u"5.2", 0x33}, VersionCase{u"6.0", 0x33},
                                         // Unreadable or too long for four characters: a later system.
                                         VersionCase{std::nullopt, 0x33}, VersionCase{u"10.0", 0x33}));

TEST_F(DriverTest, NoVersionKeyGivesCodeZero) {
    emu::registry::DeleteKey(VersionKey);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(OsVersionCode, 0u);
}

TEST_F(DriverTest, DispatchTableHoldsTheDriversEntryPointsAndNothingElse) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const std::array<std::pair<int, PDRIVER_DISPATCH>, 13> expected = {{
        {IRP_MJ_CREATE, OpenDispatch},
        {IRP_MJ_CLOSE, CloseDispatch},
        {IRP_MJ_READ, ReadDispatch},
        {IRP_MJ_WRITE, WriteDispatch},
        {IRP_MJ_QUERY_INFORMATION, QueryInformationDispatch},
        {IRP_MJ_SET_INFORMATION, SetInformationDispatch},
        {IRP_MJ_FLUSH_BUFFERS, FlushDispatch},
        {IRP_MJ_DEVICE_CONTROL, DeviceControlDispatch},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, InternalDeviceControlDispatch},
        {IRP_MJ_CLEANUP, CleanupDispatch},
        {IRP_MJ_POWER, DispatchPower},
        {IRP_MJ_SYSTEM_CONTROL, DispatchSystemControl},
        {IRP_MJ_PNP, DispatchPnp},
    }};
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        PDRIVER_DISPATCH want = emu::io::InvalidDeviceRequest;
        for (const auto& [m, routine] : expected) {
            if (m == major) want = routine;
        }
        EXPECT_EQ(driver->MajorFunction[major], want) << "major function " << major;
    }
    EXPECT_EQ(driver->DriverUnload, UnloadDriver);
    EXPECT_EQ(driver->DriverExtension->AddDevice, AddPortDevice);
}

TEST_F(DriverTest, LoadsAndUnloadsManyTimesWithoutLeaving) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        Unload();
        EXPECT_EQ(emu::pool::Outstanding(COMX_POOL_TAG).blocks, 0u);
        EXPECT_EQ(ServiceKeyPath.Buffer, nullptr);
    }
}

}  // namespace
