/*
 * Matches the host's byte stream against an ordered list of steps and answers those it completes.
 * Received gathers bytes in pending_ under lock_, so an expected sequence may arrive split over
 * several transfers, and answers after unlocking, at once or through the machine's scheduler.
 */
#include "emu/handset/scripted.h"

#include <algorithm>

#include "emu/kernel/machine.h"

namespace emu::handset {

ScriptStep Say(std::string_view expect, std::string_view reply, int64_t delay) {
    ScriptStep step;
    step.expect.assign(expect.begin(), expect.end());
    step.reply.assign(reply.begin(), reply.end());
    step.delay = delay;
    return step;
}

Scripted::Scripted(std::vector<ScriptStep> steps) : steps_(std::move(steps)) {}

bool Scripted::Finished() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Counts a step when it matches, so a delayed reply may still be due.
    return next_ == steps_.size();
}

std::vector<uint8_t> Scripted::Pending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_;
}

void Scripted::Received(Handset& handset, const std::vector<uint8_t>& data) {
    std::vector<ScriptStep> due;
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending_.insert(pending_.end(), data.begin(), data.end());
        while (next_ < steps_.size()) {
            const std::vector<uint8_t>& expect = steps_[next_].expect;
            auto found = std::search(pending_.begin(), pending_.end(), expect.begin(), expect.end());
            // An empty expectation matches at once, even with nothing pending, where search also
            // returns end.
            if (found == pending_.end() && !expect.empty()) break;
            // Bytes ahead of the match go too: XXOK matched against OK leaves nothing.
            pending_.erase(pending_.begin(), found + static_cast<std::ptrdiff_t>(expect.size()));
            due.push_back(steps_[next_++]);
        }
    }
    for (const ScriptStep& step : due) {
        if (step.delay == 0) {
            Answer(handset, step);
            continue;
        }
        // The weak reference lets a late reply lapse once the handset is gone.
        std::weak_ptr<Handset> device = handset.weak_from_this();
        std::shared_ptr<Scripted> self = shared_from_this();
        Machine::Current().Schedule(
            Machine::Current().Uptime() + step.delay,
            [self, device, step] {
                if (auto handset = device.lock()) self->Answer(*handset, step);
            },
            "scripted handset reply");
    }
}

void Scripted::Answer(Handset& handset, const ScriptStep& step) {
    if (step.serialState) handset.SetSerialState(*step.serialState);
    if (!step.reply.empty()) handset.SendToHost(step.reply);
}

}  // namespace emu::handset
