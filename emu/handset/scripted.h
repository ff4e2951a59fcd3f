// A handset whose conversation a test writes: each step waits until the host has sent its
// expected bytes, then (after its delay) sends its reply and, if given, a new line state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "emu/handset/handset.h"

namespace emu::handset {

struct ScriptStep {
    std::vector<uint8_t> expect;
    std::vector<uint8_t> reply;
    int64_t delay = 0;  // 100-ns units after the expected bytes arrived
    std::optional<uint16_t> serialState;
};

ScriptStep Say(std::string_view expect, std::string_view reply, int64_t delay = 0);

class Scripted : public HandsetBehaviour, public std::enable_shared_from_this<Scripted> {
public:
    explicit Scripted(std::vector<ScriptStep> steps);

    void Received(Handset& handset, const std::vector<uint8_t>& data) override;

    // Every step has been answered.
    bool Finished() const;
    // Bytes received that no step has consumed yet.
    std::vector<uint8_t> Pending() const;

private:
    void Answer(Handset& handset, const ScriptStep& step);

    mutable std::mutex lock_;
    std::vector<ScriptStep> steps_;
    size_t next_ = 0;
    std::vector<uint8_t> pending_;
};

}  // namespace emu::handset
