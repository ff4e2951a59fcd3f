// Every allocation of a port's whole life failed in turn: a clean run of the life counts the
// requests of each kind (pool, IRP, thread creation, URB, registry), then one run per request
// fails exactly that one. Each run must end every step with success or a failure status the
// driver gives for a lack of resources or a failed USB request, leak nothing when the driver
// unloads (the verifier's reports), and leave the machine usable: a handset plugged afterwards
// gets a port that carries data. COMX_SWEEP_TRACE=1 names each run as it starts;
// COMX_SWEEP_TRAP=n (with COMX_SWEEP_TRAP_KIND=k, the index of the kind) stops in a debugger at
// the allocation a failing run failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "driver/port_extension.h"
#include "emu/handset/handset.h"
#include "emu/handset/loopback.h"
#include "emu/io/application_io.h"
#include "emu/io/device_objects.h"
#include "emu/io/driver_loader.h"
#include "emu/kernel/faults.h"
#include "emu/kernel/machine.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/pnp_requests.h"
#include "emu/usb/usb_bus.h"
#include "emu/verifier/verifier.h"
#include "tests/driver/driver_harness.h"

namespace {

using emu::faults::Kind;
using emu::io::File;

constexpr int64_t kMs = 10000;

// What a step may end with when one of its allocations failed: the driver's own answer to a lack
// of pool, IRPs or threads, the bus's to a failed URB as the driver passes it on, and the I/O
// manager's refusal of a request it could not build.
bool AllowedFailure(NTSTATUS status) {
    switch (status) {
    case STATUS_INSUFFICIENT_RESOURCES:
    case STATUS_NO_MEMORY:
    case STATUS_UNSUCCESSFUL:
    case STATUS_IO_TIMEOUT:
    case STATUS_DEVICE_NOT_CONNECTED:
    case STATUS_INVALID_DEVICE_STATE:
    case STATUS_DELETE_PENDING:
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_CANCELLED:
    case STATUS_TIMEOUT:
        return true;
    default:
        return false;
    }
}

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Pool:
        return "pool";
    case Kind::Irp:
        return "IRP";
    case Kind::Thread:
        return "thread creation";
    case Kind::Urb:
        return "URB";
    case Kind::RegistryWrite:
        return "registry write";
    case Kind::KeyCreation:
        return "key creation";
    }
    return "?";
}

std::u16string DosName(PDEVICE_OBJECT port) {
    const UNICODE_STRING& name = static_cast<PortExtension*>(port->DeviceExtension)->ComName;
    return u"\\\\.\\" + std::u16string(reinterpret_cast<const char16_t*>(name.Buffer), name.Length / sizeof(WCHAR));
}

// One life on the current machine; the steps' statuses in order, as "step=status".
class Life {
public:
    std::vector<std::string> failures;  // steps that ended with a status no failed allocation explains
    int untilReload = 0;                // ports refused until the driver was loaded again

    void Run() {
        if (!Step("load", emu::io::LoadDriver(DriverEntry, ServiceKey, &driver_))) {
            driver_ = nullptr;
            return;
        }
        if (Plug("arrival")) {
            Talk();
            PDEVICE_OBJECT pdo = usb_->Pdo();
            // A stop and restart of the open-free port.
            if (Step("query-stop", emu::pnp::QueryStopDevice(pdo))) {
                Step("stop", emu::pnp::StopDevice(pdo));
                Step("restart", emu::pnp::StartDevice(pdo));
            } else {
                emu::pnp::CancelStopDevice(pdo);
            }
            Talk();
        }
        Unplug();
    }

    // With nothing failing any more: a new handset's port carries data.
    void CheckUsable() {
        if (driver_ == nullptr && !Step("load again", emu::io::LoadDriver(DriverEntry, ServiceKey, &driver_))) {
            driver_ = nullptr;
            failures.push_back("the driver does not load again");
            return;
        }
        if (!Plug("arrival afterwards")) {
            // The COM numbers are seeded at load: a load that could not seed them leaves no
            // number to give until the next load, and the arrival fails cleanly.
            Unplug();
            emu::io::UnloadDriver(driver_);
            driver_ = nullptr;
            if (!Step("load after", emu::io::LoadDriver(DriverEntry, ServiceKey, &driver_)) || !Plug("arrival after a reload")) {
                failures.push_back("no port for a handset plugged afterwards" + lastFailure_);
                return;
            }
            ++untilReload;
        }
        std::unique_ptr<File> file;
        if (File::Open(DosName(port_), {}, &file) != STATUS_SUCCESS) {
            failures.push_back("the port plugged afterwards does not open");
        } else {
            const SERIAL_TIMEOUTS timeouts{0, 0, 500, 0, 500};
            file->Call(emu::io::DeviceControlRequest(IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0));
            const std::string sent = "still usable";
            std::string got(sent.size(), '\0');
            auto read = file->Start(emu::io::ReadRequest(got.data(), static_cast<ULONG>(got.size())));
            const IO_STATUS_BLOCK write = file->Call(emu::io::WriteRequest(sent.data(), static_cast<ULONG>(sent.size())));
            read->Wait();
            if (write.Status != STATUS_SUCCESS || read->Result().Status != STATUS_SUCCESS || got != sent) {
                failures.push_back("the port plugged afterwards does not carry data");
            }
            file->Close();
        }
        Unplug();
    }

    void Unload() {
        emu::Machine::Current().Settle();
        if (DeviceCount != 0) failures.push_back("a port is left after the unplug");
        if (driver_ != nullptr) emu::io::UnloadDriver(driver_);
        driver_ = nullptr;
    }

private:
    bool Step(const char* step, NTSTATUS status) {
        if (status == STATUS_SUCCESS) return true;
        if (!AllowedFailure(status)) failures.push_back(std::string(step) + " ended with " + std::to_string(status));
        lastFailure_ = std::string(" (") + step + " ended with " + std::to_string(status) + ")";
        return false;
    }

    bool Plug(const char* step) {
        handset_ = std::make_shared<emu::handset::Handset>();
        handset_->SetBehaviour(std::make_shared<emu::handset::Loopback>());
        usb_ = bus_.Plug(handset_, emu::usb::Speed::Full, 1);
        if (usb_ == nullptr) return false;
        const NTSTATUS arrival = emu::pnp::ArriveDevice(driver_, usb_->Pdo());
        PDEVICE_OBJECT top = emu::io::TopOfStack(usb_->Pdo());
        port_ = top != usb_->Pdo() ? top : nullptr;
        if (!Step(step, arrival)) {
            // A failed start takes the port away again.
            if (port_ != nullptr || DeviceCount != 0) failures.push_back(std::string(step) + " failed and left a port");
            return false;
        }
        return port_ != nullptr;
    }

    void Unplug() {
        if (usb_ != nullptr && !usb_->Gone()) bus_.Unplug(usb_);
        emu::Machine::Current().Settle();
        if (usb_ != nullptr && emu::pnp::AwaitsRemoval(usb_->Pdo())) failures.push_back("the unplugged port awaits removal");
        usb_.reset();
        handset_.reset();
        port_ = nullptr;
    }

    // Control requests and transfers on the port, each allowed to fail as an allocation in it may.
    NTSTATUS Control(std::unique_ptr<File>& file, ULONG code, const void* input, ULONG length, void* output = nullptr,
                     ULONG outputLength = 0) {
        return file->Call(emu::io::DeviceControlRequest(code, input, length, output, outputLength)).Status;
    }

    void Talk() {
        // A port whose COM name could not be made works on, but no program can open it.
        if (port_ == nullptr || static_cast<PortExtension*>(port_->DeviceExtension)->ComName.Length == 0) return;
        std::unique_ptr<File> file;
        if (!Step("open", File::Open(DosName(port_), {}, &file))) return;
        const SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
        Step("line control", Control(file, IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line));
        const SERIAL_BAUD_RATE rate{115200};
        Step("baud rate", Control(file, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof rate));
        const SERIAL_TIMEOUTS timeouts{0, 0, 200, 0, 200};
        Step("timeouts", Control(file, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts));
        const SERIAL_QUEUE_SIZE size{8192, 8192};
        Step("queue size", Control(file, IOCTL_SERIAL_SET_QUEUE_SIZE, &size, sizeof size));
        const ULONG mask = SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY;
        Step("wait mask", Control(file, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask));
        ULONG events = 0;
        auto wait = file->Start(emu::io::DeviceControlRequest(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events));

        char in[64] = {};
        auto read = file->Start(emu::io::ReadRequest(in, 5));
        Step("write", file->Call(emu::io::WriteRequest("hello", 5)).Status);
        LARGE_INTEGER bound;
        bound.QuadPart = -10 * 1000 * kMs;
        if (read->Wait(&bound) != STATUS_SUCCESS) failures.push_back("a read never completed");
        Step("read", read->Result().Status);
        const UCHAR immediate = 'x';
        auto character = file->Start(emu::io::DeviceControlRequest(IOCTL_SERIAL_IMMEDIATE_CHAR, &immediate, 1, nullptr, 0));
        Step("flush", file->Call(emu::io::FlushRequest()).Status);
        const ULONG purge = SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR;
        Step("purge", Control(file, IOCTL_SERIAL_PURGE, &purge, sizeof purge));
        SERIAL_STATUS status{};
        Step("comm status", Control(file, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status));
        Step("close", file->Close());
        if (!wait->Done() || !character->Done()) failures.push_back("a request outlived the close");
    }

    emu::usb::UsbBus bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::shared_ptr<emu::handset::Handset> handset_;
    std::shared_ptr<emu::usb::UsbDevice> usb_;
    PDEVICE_OBJECT port_ = nullptr;
    std::string lastFailure_;
};

// One life on a fresh machine with the n-th request of `kind` failing (0: none); the failures.
std::vector<std::string> RunLife(Kind kind, uint64_t n, uint64_t* requests = nullptr, int* untilReload = nullptr) {
    std::vector<std::string> failures;
    {
        emu::Machine machine;
        emu::faults::Reset();
        emu::faults::FailNth(kind, n);
        if (const char* trap = std::getenv("COMX_SWEEP_TRAP")) {
            const uint64_t at = std::strtoull(trap, nullptr, 0);
            const char* trapKind = std::getenv("COMX_SWEEP_TRAP_KIND");
            if (at == n && (trapKind == nullptr || std::strtoull(trapKind, nullptr, 0) == static_cast<uint64_t>(kind))) emu::faults::OnRequest(kind, [at](uint64_t r) { if (r == at) __builtin_trap(); });
        }
        Life life;
        life.Run();
        if (requests != nullptr) *requests = emu::faults::Requests(kind);
        emu::faults::Reset();
        life.CheckUsable();
        life.Unload();
        failures = life.failures;
        if (untilReload != nullptr) *untilReload += life.untilReload;
    }
    for (const emu::verifier::Violation& v : emu::verifier::TakeUncaptured()) {
        failures.push_back("verifier: " + v.rule + ": " + v.object + " at " + v.where);
    }
    return failures;
}

TEST(AllocationSweep, EveryAllocationOfAPortsLifeFailedInTurn) {
    const Kind kinds[] = {Kind::Pool, Kind::Irp, Kind::Thread, Kind::Urb, Kind::RegistryWrite, Kind::KeyCreation};
    uint64_t sites = 0;
    int untilReload = 0;
    for (Kind kind : kinds) {
        uint64_t count = 0;
        const std::vector<std::string> clean = RunLife(kind, 0, &count);
        ASSERT_EQ(clean, std::vector<std::string>{}) << "the life without a failure";
        for (uint64_t n = 1; n <= count; ++n) {
            if (std::getenv("COMX_SWEEP_TRACE") != nullptr) std::fprintf(stderr, "%s %llu\n", KindName(kind), static_cast<unsigned long long>(n));
            const std::vector<std::string> failures = RunLife(kind, n, nullptr, &untilReload);
            EXPECT_EQ(failures, std::vector<std::string>{}) << KindName(kind) << " request " << n << " of " << count << " failed";
        }
        std::printf("allocation sweep: %llu %s requests along the life, each failed once\n",
                    static_cast<unsigned long long>(count), KindName(kind));
        sites += count;
    }
    std::printf("allocation sweep: %llu sites in all; after %d of them ports came only after a reload\n",
                static_cast<unsigned long long>(sites), untilReload);
}

}  // namespace
