#include "host/win32/machine_host.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "driver/driver_state.h"
#include "emu/handset/at_modem.h"
#include "emu/handset/loopback.h"
#include "emu/io/driver_loader.h"
#include "emu/kernel/machine.h"
#include "emu/pnp/device_arrival.h"
#include "emu/usb/usb_bus.h"
#include "emu/verifier/verifier.h"
#include "host/win32/include/comx_machine.h"
#include "host/win32/handle_table.h"
#include "host/win32/last_error.h"
#include "host/win32/overlapped_io.h"

namespace comx::win32 {
namespace {

constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\comx";

enum class HandsetKind { AtModem, Loopback };

struct Settings {
    std::vector<HandsetKind> handsets{HandsetKind::AtModem};
    bool virtualClock = false;
};

bool ParseHandsets(const char* list, std::vector<HandsetKind>* kinds) {
    kinds->clear();
    std::string text(list);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string kind = text.substr(start, end - start);
        if (kind == "at-modem") {
            kinds->push_back(HandsetKind::AtModem);
        } else if (kind == "loopback") {
            kinds->push_back(HandsetKind::Loopback);
        } else {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// What the machine's own thread made; it alone boots and stops the machine.
struct Running {
    std::thread owner;
    KEVENT stop{};
    KEVENT lastDetached{};  // the last attached thread of the program is leaving
    bool stopping = false;
    std::promise<void> signallerGone;
    std::vector<std::shared_ptr<emu::handset::Handset>> handsets;
    std::vector<std::shared_ptr<emu::usb::UsbDevice>> devices;
    emu::usb::UsbBus* bus = nullptr;
    size_t reports = 0;
};

std::mutex hostLock;  // settings, the running machine and the count of attached threads
std::condition_variable attachedChanged;
Settings settings;
bool settingsGiven = false;
std::unique_ptr<Running> running;
int attachedThreads = 0;
bool exitHookSet = false;

// The calling thread's attachment to the running machine. The machine stops only while no
// thread but the one stopping it is attached, so an attachment is always to the running one.
struct Attachment {
    std::unique_ptr<emu::AttachedThread> thread;

    ~Attachment() {
        {
            std::lock_guard<std::mutex> guard(hostLock);
            if (thread != nullptr) {
                if (--attachedThreads == 0) KeSetEvent(&running->lastDetached, IO_NO_INCREMENT, FALSE);
                thread.reset();
            }
        }
        // The main thread's own objects go only as the process exits, before any static object
        // of the machine does: the last moment the machine can still stop in order.
        if (syscall(SYS_gettid) == getpid()) (void)ComxShutdown();
    }
};

thread_local Attachment attachment;

std::shared_ptr<emu::handset::Handset> MakeHandset(HandsetKind kind) {
    auto handset = std::make_shared<emu::handset::Handset>();
    if (kind == HandsetKind::AtModem) {
        handset->SetBehaviour(std::make_shared<emu::handset::AtModem>());
    } else {
        handset->SetBehaviour(std::make_shared<emu::handset::Loopback>());
    }
    return handset;
}

size_t TakeReports() {
    size_t count = 0;
    for (const emu::verifier::Violation& v : emu::verifier::TakeUncaptured()) {
        std::fprintf(stderr, "comx: verifier: %s: %s at %s\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
        ++count;
    }
    return count;
}

// The machine's thread waits for the stop in a wait of the machine while a thread of the program is
// attached, so that the virtual clock moves and a program blocked for good is a deadlock; with
// none attached it waits outside, for the machine has nothing to do that anyone could see.
void AwaitStop(Running* run) {
    for (;;) {
        {
            std::unique_lock<std::mutex> held(hostLock);
            attachedChanged.wait(held, [&] { return run->stopping || attachedThreads > 0; });
            if (run->stopping) return;
        }
        PVOID events[] = {&run->stop, &run->lastDetached};
        KWAIT_BLOCK blocks[2];
        KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks);
        if (KeReadStateEvent(&run->stop) != 0) return;
    }
}

void RunMachine(Running* run, Settings given, std::promise<bool>* booted) {
    emu::MachineOptions options;
    options.clock = given.virtualClock ? emu::ClockMode::Virtual : emu::ClockMode::Real;
    auto machine = std::make_unique<emu::Machine>(options);
    auto bus = std::make_unique<emu::usb::UsbBus>();
    run->bus = bus.get();
    KeInitializeEvent(&run->stop, NotificationEvent, FALSE);
    KeInitializeEvent(&run->lastDetached, SynchronizationEvent, FALSE);

    PDRIVER_OBJECT driver = nullptr;
    bool up = NT_SUCCESS(emu::io::LoadDriver(DriverEntry, kServiceKey, &driver));
    for (size_t i = 0; up && i < given.handsets.size(); ++i) {
        auto handset = MakeHandset(given.handsets[i]);
        auto device = bus->Plug(handset);
        up = device != nullptr && NT_SUCCESS(emu::pnp::ArriveDevice(driver, device->Pdo()));
        run->handsets.push_back(handset);
        run->devices.push_back(device);
    }
    booted->set_value(up);

    if (up) AwaitStop(run);
    run->signallerGone.get_future().wait();

    // Requests still in the driver complete as their handles close; nobody waits for their
    // OVERLAPPED any more, which may be gone with the program's stack.
    StopWatchers();
    CloseAllHandles();
    for (const auto& device : run->devices) {
        if (device != nullptr && !device->Gone()) bus->Unplug(device);
    }
    machine->Settle();
    run->devices.clear();
    run->handsets.clear();
    if (driver != nullptr) emu::io::UnloadDriver(driver);
    run->bus = nullptr;
    bus.reset();
    run->reports = TakeReports();
    machine.reset();
}

bool Boot() {
    if (!settingsGiven) {
        if (const char* list = std::getenv("COMX_HANDSETS"); list != nullptr) {
            if (!ParseHandsets(list, &settings.handsets)) return Fail(ERROR_INVALID_PARAMETER);
        }
        const char* clock = std::getenv("COMX_CLOCK");
        settings.virtualClock = clock != nullptr && std::strcmp(clock, "virtual") == 0;
    }
    auto run = std::make_unique<Running>();
    std::promise<bool> booted;
    run->owner = std::thread(RunMachine, run.get(), settings, &booted);
    if (!booted.get_future().get()) {
        run->signallerGone.set_value();
        run->owner.join();
        return Fail(ERROR_NOT_READY);
    }
    running = std::move(run);
    // For a program whose main thread never called in; registered after the machine's own static
    // objects were made at boot, so it runs before they go.
    if (!exitHookSet) {
        exitHookSet = true;
        std::atexit([] { (void)ComxShutdown(); });
    }
    return true;
}

}  // namespace

bool EnterMachine() {
    if (attachment.thread != nullptr) return true;
    std::lock_guard<std::mutex> guard(hostLock);
    if (running == nullptr && !Boot()) return false;
    attachment.thread = std::make_unique<emu::AttachedThread>("application thread");
    ++attachedThreads;
    attachedChanged.notify_all();
    return true;
}

std::shared_ptr<emu::handset::Handset> HandsetAt(size_t index) {
    std::lock_guard<std::mutex> guard(hostLock);
    if (running == nullptr || index >= running->handsets.size()) return nullptr;
    return running->handsets[index];
}

}  // namespace comx::win32

using namespace comx::win32;

extern "C" {

BOOL WINAPI ComxSetMachine(LPCSTR handsets, BOOL virtualClock) {
    std::lock_guard<std::mutex> guard(hostLock);
    if (running != nullptr) return Fail(ERROR_BUSY);
    Settings given;
    if (handsets == nullptr || !ParseHandsets(handsets, &given.handsets)) return Fail(ERROR_INVALID_PARAMETER);
    given.virtualClock = virtualClock != FALSE;
    settings = given;
    settingsGiven = true;
    return TRUE;
}

BOOL WINAPI ComxUnplugHandset(DWORD index) {
    if (!EnterMachine()) return FALSE;
    std::shared_ptr<emu::usb::UsbDevice> device;
    emu::usb::UsbBus* bus = nullptr;
    {
        std::lock_guard<std::mutex> guard(hostLock);
        if (index < running->devices.size()) device = running->devices[index];
        bus = running->bus;
    }
    if (device == nullptr || device->Gone()) return Fail(ERROR_FILE_NOT_FOUND);
    bus->Unplug(device);
    return TRUE;
}

DWORD WINAPI ComxShutdown(void) {
    std::unique_ptr<Running> run;
    {
        std::lock_guard<std::mutex> guard(hostLock);
        if (running == nullptr) return 0;
        const bool callerAttached = attachment.thread != nullptr;
        if (attachedThreads > (callerAttached ? 1 : 0)) {
            Fail(ERROR_BUSY);
            return static_cast<DWORD>(-1);
        }
        running->stopping = true;
        attachedChanged.notify_all();
        // Signalled from an attached thread, and only then detached: the machine's thread is
        // runnable from the signal on, so the machine never sees every thread waiting meanwhile.
        std::unique_ptr<emu::AttachedThread> signaller;
        if (!callerAttached) signaller = std::make_unique<emu::AttachedThread>("shutdown");
        KeSetEvent(&running->stop, IO_NO_INCREMENT, FALSE);
        if (callerAttached) {
            attachment.thread.reset();
            --attachedThreads;
        }
        signaller.reset();
        run = std::move(running);
    }
    run->signallerGone.set_value();
    run->owner.join();
    return static_cast<DWORD>(run->reports);
}

}
