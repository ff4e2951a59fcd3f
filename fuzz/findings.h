// What ends a fuzzer run as a finding, shared by the fuzzers: each says on stderr what was found,
// then ends the process with abort(), so that libFuzzer keeps the input. A deadlock needs nothing
// here: the emulated machine reports it and aborts by itself, as do crashes and sanitizers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

[[noreturn]] void Finding(const std::string& what);

// Any verifier report that was filed (a malformed URB among them) is a finding; `during` names
// what ran, for the message.
void CheckVerifier(const char* during);

// Bytes may be lost on the way (a full buffer drops the rest of a transfer) but never made up or
// reordered: what `where` holds must be a subsequence of what the device sent.
void CheckSentBytes(const std::vector<uint8_t>& held, const std::vector<uint8_t>& sent, const char* where);

}  // namespace fuzz
