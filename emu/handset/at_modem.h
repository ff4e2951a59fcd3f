// A handset that behaves as an AT-command modem: commands are echoed (ATE0/ATE1) and answered
// with verbose result codes; ATI and AT+CGMI identify it, ATD connects (carrier up, data mode in
// which the far end echoes), the +++ escape with a guard time before and after returns to
// command mode, ATO goes back online and ATH hangs up. Dropping DTR while connected hangs up.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "emu/handset/handset.h"

namespace emu::handset {

struct AtModemOptions {
    std::string identity = "COMX emulated handset";
    std::string manufacturer = "COMX";
    int64_t guardTime = 10000000;  // 1 s, in 100-ns units
    uint32_t connectRate = 115200;
};

class AtModem : public HandsetBehaviour, public std::enable_shared_from_this<AtModem> {
public:
    explicit AtModem(AtModemOptions options = {});

    void Received(Handset& handset, const std::vector<uint8_t>& data) override;
    void LinesChanged(Handset& handset, bool dtr, bool rts) override;

    bool Online() const;
    bool Connected() const;

private:
    void Command(Handset& handset, char c, std::string* reply);
    void Execute(Handset& handset, const std::string& line, std::string* reply);
    void Data(Handset& handset, uint8_t byte, int64_t now);
    void CheckEscape(Handset& handset, int64_t armedAt);
    uint16_t LineState() const;

    const AtModemOptions options_;
    mutable std::mutex lock_;
    bool echo_ = true;
    bool dsr_ = false;
    bool connected_ = false;  // carrier up
    bool online_ = false;     // data mode
    std::string line_;
    int64_t lastData_ = INT64_MIN / 2;
    int plusCount_ = 0;
};

}  // namespace emu::handset
