// A seeded soak of the port's whole life: plug a loopback handset, open it, carry data at full
// rate, and pull the handset out at a random moment (while opening, carrying data, closing or
// asleep). Every cycle ends with every request completed, the port removed, and no verifier
// report; the driver unloads without a leak at the end. COMX_SOAK_CYCLES and COMX_SOAK_SEED
// choose the run; a failure names the seed and cycle that reproduce it.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "driver/driver_state.h"
#include "emu/handset/loopback.h"
#include "emu/io/application_io.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/system_power.h"
#include "emu/registry/hive.h"
#include "tests/driver/pnp_port.h"
#include "tests/driver/port_fixture.h"
#include "tests/support/sanitized_build.h"

namespace {

using emu::io::File;

constexpr uint64_t kDefaultCycles = kSanitizedBuild ? 20 : 100;
constexpr uint64_t kDefaultSeed = 0x5eed0c0ffee;
constexpr ULONG kChunkBytes = 4096;
constexpr int kChunksPerCycle = 16;
// Bulk IN reading starts 100 ms after the open; the chunks take about 60 ms more at full speed, then
// the close: unplugs up to here fall before, during and after each of them.
constexpr int64_t kLatestUnplugMs = 250;

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

// The application of one cycle: opens the port, sends chunks and reads them back until it has
// sent them all or a request fails, then closes. Runs on a thread of its own.
struct Application {
    Application() { KeInitializeEvent(&finished, NotificationEvent, FALSE); }

    std::atomic<bool> attached{false};
    // Set as the thread's last act on the machine: the test waits for it in a machine wait, so
    // that the virtual clock knows what the test thread waits for.
    KEVENT finished;
    std::vector<std::shared_ptr<emu::io::Request>> requests;
    NTSTATUS opened = STATUS_PENDING;
    int chunksBack = 0;

    void Run(const std::u16string& name) {
        emu::AttachedThread thread("application");
        attached = true;
        Talk(name);
        KeSetEvent(&finished, IO_NO_INCREMENT, FALSE);
    }

    void Talk(const std::u16string& name) {
        std::unique_ptr<File> file;
        opened = File::Open(name, {}, &file);
        if (!NT_SUCCESS(opened)) return;
        std::vector<char> out(kChunkBytes, 'z');
        std::vector<char> in(kChunkBytes);
        for (int chunk = 0; chunk < kChunksPerCycle; ++chunk) {
            auto read = file->Start(emu::io::ReadRequest(in.data(), kChunkBytes));
            auto write = file->Start(emu::io::WriteRequest(out.data(), kChunkBytes));
            requests.push_back(read);
            requests.push_back(write);
            write->Wait();
            read->Wait();
            if (read->Result().Status != STATUS_SUCCESS || write->Result().Status != STATUS_SUCCESS) break;
            ++chunksBack;
        }
        file->Close();
    }
};

class PnpSoakTest : public PnpPortTest {};

TEST_F(PnpSoakTest, UnplugAtARandomMomentLeavesNothingBehind) {
    const uint64_t cycles = FromEnvironment("COMX_SOAK_CYCLES", kDefaultCycles);
    const uint64_t seed = FromEnvironment("COMX_SOAK_SEED", kDefaultSeed);
    std::mt19937_64 random(seed);
    const auto began = std::chrono::steady_clock::now();
    uint64_t opens = 0;
    uint64_t chunks = 0;
    emu::handset::HandsetOptions options;
    options.remoteWakeup = true;
    for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(testing::Message() << "COMX_SOAK_SEED=" << seed << " cycle " << cycle);
        // The same hub port every time: the handset comes back as the same device, with its COM6.
        Plug(options, 1);
        handset->SetBehaviour(std::make_shared<emu::handset::Loopback>());
        emu::registry::SetDword(DeviceKey(), u"WakeOnRing", random() % 2);
        ASSERT_EQ(Arrive(), STATUS_SUCCESS);
        const std::u16string name = u"\\DosDevices\\" + Text(Port()->ComName);

        Application application;
        std::thread thread([&] { application.Run(name); });
        while (!application.attached) std::this_thread::yield();
        // One cycle in eight races the open on the real clock; the others unplug at a virtual moment.
        if (random() % 8 != 0) PassVirtualTime(static_cast<int64_t>(random() % (kLatestUnplugMs * kMs)));
        if (random() % 4 == 0) emu::pnp::SleepSystem(pdo, PowerSystemSleeping3);
        bus.Unplug(device);
        KeWaitForSingleObject(&application.finished, Executive, KernelMode, FALSE, nullptr);
        thread.join();
        machine.Settle();

        opens += NT_SUCCESS(application.opened) ? 1 : 0;
        chunks += static_cast<uint64_t>(application.chunksBack);
        for (const auto& request : application.requests) ASSERT_TRUE(request->Done());
        ASSERT_FALSE(emu::pnp::AwaitsRemoval(pdo));
        ASSERT_EQ(DeviceCount, 0);
        if (testing::Test::HasFailure()) break;
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("soak: %llu cycles, seed %llu: %llu opens, %llu chunks of %u bytes back, %.2f s real time\n",
                static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(opens), static_cast<unsigned long long>(chunks), static_cast<unsigned>(kChunkBytes), seconds);
    port = nullptr;
    device = nullptr;
}

}  // namespace
