#include "emu/verifier/verifier.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>

namespace emu::verifier {
namespace {

struct State {
    std::mutex lock;
    int captures = 0;
    std::vector<Violation> captured;
    std::vector<Violation> uncaptured;
    std::map<const void*, std::string> lockNames;
    // Every name given so far by its number (names[0] is none), kept across machines.
    std::vector<std::string> names{std::string()};
    std::unordered_map<std::string, uint32_t> nameIds{{std::string(), 0}};
    std::unordered_map<const void*, uint32_t> lockNameIds;
};

std::atomic<uint64_t> namesVersion{0};

State& Shared() {
    static State state;
    return state;
}

}  // namespace

void Report(std::string rule, std::string object, std::string where) {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    Violation v{std::move(rule), std::move(object), std::move(where)};
    if (s.captures > 0) {
        s.captured.push_back(std::move(v));
        return;
    }
    std::fprintf(stderr, "VERIFIER: %s: %s at %s\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
    s.uncaptured.push_back(std::move(v));
}

std::vector<Violation> TakeUncaptured() {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<Violation> taken;
    taken.swap(s.uncaptured);
    return taken;
}

Capture::Capture() {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.captures++ == 0) s.captured.clear();
}

Capture::~Capture() {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    --s.captures;
}

std::vector<Violation> Capture::Taken() const {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.captured;
}

bool Capture::Saw(const std::string& rule) const {
    for (const Violation& v : Taken()) {
        if (v.rule == rule) return true;
    }
    return false;
}

void NameLock(const void* lock, std::string name) {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    auto [it, added] = s.nameIds.try_emplace(name, static_cast<uint32_t>(s.names.size()));
    if (added) s.names.push_back(name);
    s.lockNameIds[lock] = it->second;
    s.lockNames[lock] = std::move(name);
    namesVersion.fetch_add(1, std::memory_order_release);
}

std::string LockName(const void* lock) {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.lockNames.find(lock);
    return it == s.lockNames.end() ? std::string() : it->second;
}

uint32_t LockNameId(const void* lock) {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.lockNameIds.find(lock);
    return it == s.lockNameIds.end() ? 0 : it->second;
}

uint64_t LockNamesVersion() { return namesVersion.load(std::memory_order_acquire); }

std::string NamedLock(uint32_t id) {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    return id < s.names.size() ? s.names[id] : std::string();
}

void ForgetLockNames() {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lockNames.clear();
    s.lockNameIds.clear();
    namesVersion.fetch_add(1, std::memory_order_release);
}

}  // namespace emu::verifier
