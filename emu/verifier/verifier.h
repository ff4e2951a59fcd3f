// The verifier: runtime checks of how the driver uses the platform. Every emulated service
// reports a broken rule here; a report fails the test that caused it unless the test captures it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu::verifier {

struct Violation {
    std::string rule;    // short rule name, e.g. "IrpCompletedTwice", "WaitAtDispatchLevel"
    std::string object;  // the object concerned, e.g. "IRP 0x7f..", "spin lock ServiceLock"
    std::string where;   // the service called and the caller's location
};

// Records a violation. Without an active Capture it is printed to stderr and counted as a
// failure of the running test (see tests/support).
void Report(std::string rule, std::string object, std::string where);

// Violations reported (and not captured) since the last call; clears them.
std::vector<Violation> TakeUncaptured();

// While alive, reports on any thread are collected here instead of failing the test: the way
// a test shows that the verifier catches a faulty driver.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Violation> Taken() const;
    bool Saw(const std::string& rule) const;
};

// Names the lock class of a spin lock for reports and for the lock-order check.
void NameLock(const void* lock, std::string name);
// The name given with NameLock, or an empty string.
std::string LockName(const void* lock);
// The name given with NameLock as a number, the same for every lock of that name; 0 for none or
// an empty one. NamedLock turns the number back into the name.
uint32_t LockNameId(const void* lock);
std::string NamedLock(uint32_t id);
// Changes whenever a lock is named or the names are forgotten.
uint64_t LockNamesVersion();
// Forgets every lock name: a new machine reuses stack and pool addresses.
void ForgetLockNames();

}  // namespace emu::verifier
