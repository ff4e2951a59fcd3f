/*
 * Decides, request by request, whether an emulated kernel service should pretend to fail. Each
 * kind has its own plan with a request count, an optional one-shot failure, a random share and a
 * watcher. ShouldFail counts the request, lets the watcher run, then tries the one-shot and last
 * the share. The plans live in one static object behind one mutex.
 */
#include "emu/kernel/faults.h"

#include <mutex>
#include <random>

namespace emu::faults {
namespace {

// PlanOf indexes the array with the enumerator unchecked, so this must grow with Kind.
constexpr int kKinds = 6;

struct Plan {
    uint64_t requests = 0;
    uint64_t failAt = 0;   // the request number that fails; 0 for none
    double share = 0;
    std::mt19937_64 random;
    std::function<void(uint64_t)> watcher;
};

struct Plans {
    std::mutex lock;
    Plan plans[kKinds];
};

Plans& Shared() {
    static Plans plans;
    return plans;
}

Plan& PlanOf(Plans& p, Kind kind) { return p.plans[static_cast<int>(kind)]; }

}  // namespace

void FailNth(Kind kind, uint64_t n) {
    Plans& p = Shared();
    std::lock_guard<std::mutex> guard(p.lock);
    Plan& plan = PlanOf(p, kind);
    // Turns a relative number into an absolute one: after 10 requests, n = 3 gives 13.
    plan.failAt = n == 0 ? 0 : plan.requests + n;
}

void FailShare(Kind kind, double share, uint64_t seed) {
    Plans& p = Shared();
    std::lock_guard<std::mutex> guard(p.lock);
    Plan& plan = PlanOf(p, kind);
    plan.share = share;
    plan.random.seed(seed);
}

uint64_t Requests(Kind kind) {
    Plans& p = Shared();
    std::lock_guard<std::mutex> guard(p.lock);
    return PlanOf(p, kind).requests;
}

void OnRequest(Kind kind, std::function<void(uint64_t)> watcher) {
    Plans& p = Shared();
    std::lock_guard<std::mutex> guard(p.lock);
    PlanOf(p, kind).watcher = std::move(watcher);
}

bool ShouldFail(Kind kind) {
    Plans& p = Shared();
    std::unique_lock<std::mutex> guard(p.lock);
    Plan& plan = PlanOf(p, kind);
    ++plan.requests;
    if (plan.watcher) {
        // Unlocked and from a copy, so the watcher may use this module itself.
        const std::function<void(uint64_t)> watcher = plan.watcher;
        const uint64_t request = plan.requests;
        guard.unlock();
        watcher(request);
        guard.lock();
    }
    if (plan.failAt != 0 && plan.requests == plan.failAt) {
        // Cleared on the hit, so one FailNth call fails one request.
        plan.failAt = 0;
        return true;
    }
    // With a share of 0 nothing is drawn, so the seeded sequence does not advance.
    return plan.share > 0 && std::uniform_real_distribution<double>(0, 1)(plan.random) < plan.share;
}

void Reset() {
    Plans& p = Shared();
    std::lock_guard<std::mutex> guard(p.lock);
    for (Plan& plan : p.plans) plan = Plan{};
}

}  // namespace emu::faults
