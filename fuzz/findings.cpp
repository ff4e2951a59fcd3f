#include "fuzz/findings.h"

#include <cstdio>
#include <cstdlib>

#include "emu/verifier/verifier.h"

namespace fuzz {

void Finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

void CheckVerifier(const char* during) {
    const std::vector<emu::verifier::Violation> reports = emu::verifier::TakeUncaptured();
    if (reports.empty()) return;
    for (const emu::verifier::Violation& v : reports) {
        std::fprintf(stderr, "verifier: %s: %s at %s\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
    }
    Finding(std::to_string(reports.size()) + " verifier report(s) " + during);
}

void CheckSentBytes(const std::vector<uint8_t>& held, const std::vector<uint8_t>& sent, const char* where) {
    size_t matched = 0;
    for (size_t i = 0; i < sent.size() && matched < held.size(); ++i) {
        if (sent[i] == held[matched]) ++matched;
    }
    if (matched < held.size()) {
        Finding("byte " + std::to_string(matched) + " of the " + std::to_string(held.size()) + " in " + where +
                " was not sent by the handset (" + std::to_string(sent.size()) + " sent)");
    }
}

}  // namespace fuzz
