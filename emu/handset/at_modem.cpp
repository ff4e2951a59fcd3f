/*
 * Turns the bytes a host sends into modem behaviour. Received passes each byte either to Command,
 * which gathers a line for Execute, or to Data, which watches for the escape, depending on online_
 * at that moment. Replies are collected under lock_ and sent after it is released, so the modem's
 * lock and the handset's are not held together. Carrier and data mode are separate: the escape
 * clears online_ but leaves connected_, which is what lets ATO resume the call.
 */
#include "emu/handset/at_modem.h"

#include <cctype>

#include "emu/kernel/machine.h"

namespace emu::handset {
namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kBackspace = '\b';
constexpr size_t kLongestCommand = 256;

std::string Result(const std::string& text) { return "\r\n" + text + "\r\n"; }

}  // namespace

AtModem::AtModem(AtModemOptions options) : options_(std::move(options)) {}

bool AtModem::Online() const {
    std::lock_guard<std::mutex> guard(lock_);
    return online_;
}

bool AtModem::Connected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_;
}

// The modem mirrors the host's DTR back as DSR. With DTR up and a call connected the result is
// 0x03.
uint16_t AtModem::LineState() const { return (dsr_ ? kTxCarrier : 0) | (connected_ ? kRxCarrier : 0); }

void AtModem::Received(Handset& handset, const std::vector<uint8_t>& data) {
    std::string reply;
    bool carrierWas;
    bool carrierIs;
    {
        std::lock_guard<std::mutex> guard(lock_);
        carrierWas = connected_;
        const int64_t now = Machine::Current().Uptime();
        // The mode is tested for each byte because a command can change it in mid-buffer: in
        // "ATD\rhi" the first four bytes are a command and "hi" is already echoed as data.
        for (uint8_t byte : data) {
            if (online_) {
                reply.push_back(static_cast<char>(byte));
                Data(handset, byte, now);
            } else {
                Command(handset, static_cast<char>(byte), &reply);
            }
        }
        carrierIs = connected_;
    }
    // The carrier is compared across the whole buffer, so a hang-up and a redial in one buffer
    // send no notification. Other state bits are kept: 0x08 with DTR and carrier up becomes 0x0B.
    // The new carrier is reported before the CONNECT text is queued.
    if (carrierIs != carrierWas) {
        handset.SetSerialState(static_cast<uint16_t>((handset.SerialState() & ~(kRxCarrier | kTxCarrier)) | LineState()));
    }
    if (!reply.empty()) handset.SendToHost(reply);
}

void AtModem::LinesChanged(Handset& handset, bool dtr, bool) {
    std::string reply;
    uint16_t state;
    {
        std::lock_guard<std::mutex> guard(lock_);
        dsr_ = dtr;
        if (!dtr && connected_) {
            connected_ = false;
            online_ = false;
            reply = Result("NO CARRIER");
        }
        state = LineState();
    }
    handset.SetSerialState(static_cast<uint16_t>((handset.SerialState() & ~(kRxCarrier | kTxCarrier)) | state));
    if (!reply.empty()) handset.SendToHost(reply);
}

void AtModem::Command(Handset& handset, char c, std::string* reply) {
    // The echo comes before execution, so the line ATE0 is itself still echoed and the result
    // follows the echoed carriage return.
    if (echo_) reply->push_back(c);
    if (c == kCarriageReturn) {
        const std::string line = line_;
        line_.clear();
        Execute(handset, line, reply);
    } else if (c == kBackspace) {
        if (!line_.empty()) line_.pop_back();
    } else if (c != kLineFeed && line_.size() < kLongestCommand) {
        // Characters past the limit are dropped, yet the carriage return still runs what was kept.
        // Storing capitals lets Execute match one case.
        line_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
}

void AtModem::Execute(Handset&, const std::string& line, std::string* reply) {
    const size_t start = line.find_first_not_of(' ');
    // A blank line or one without AT gets no answer, not even ERROR. A bare AT skips the loop and
    // answers OK.
    if (start == std::string::npos || line.compare(start, 2, "AT") != 0) return;
    const std::string commands = line.substr(start + 2);
    size_t i = 0;
    // Consumes at most one digit and counts a missing one as 0, so ATE means ATE0. In ATE1I the 1
    // goes to E and the loop goes on with I.
    auto digit = [&] { return i < commands.size() && std::isdigit(static_cast<unsigned char>(commands[i])) ? commands[i++] - '0' : 0; };
    // Held back until the whole line succeeds: ATIX answers just ERROR, without the identity.
    // Settings changed earlier in the same line stay changed.
    std::string information;
    while (i < commands.size()) {
        const char command = commands[i++];
        switch (command) {
            case ' ':
                break;
            case 'E':
                echo_ = digit() != 0;
                break;
            case 'H':
                digit();
                connected_ = false;
                online_ = false;
                break;
            case 'I':
                digit();
                information += Result(options_.identity);
                break;
            case 'Z':
                echo_ = true;
                break;
            case 'O':
                if (!connected_) {
                    *reply += Result("NO CARRIER");
                    return;
                }
                online_ = true;
                *reply += Result("CONNECT " + std::to_string(options_.connectRate));
                return;
            // The rest of the line, such as a number, is ignored, and CONNECT takes the place of
            // OK.
            case 'D':
                connected_ = true;
                online_ = true;
                *reply += Result("CONNECT " + std::to_string(options_.connectRate));
                return;
            case '+': {
                // The name is the run of capitals after the plus. AT+CGMI=? yields CGMI and leaves
                // i at the equals sign, which the next round answers with ERROR.
                const size_t end = commands.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", i);
                const std::string name = commands.substr(i, end == std::string::npos ? std::string::npos : end - i);
                i = end == std::string::npos ? commands.size() : end;
                if (name != "CGMI") {
                    *reply += Result("ERROR");
                    return;
                }
                information += Result(options_.manufacturer);
                break;
            }
            default:
                *reply += Result("ERROR");
                return;
        }
    }
    *reply += information + Result("OK");
}

// Online data goes to the far end, which echoes it. Three '+' after a guard time of silence,
// followed by another guard time of silence, return to command mode.
void AtModem::Data(Handset& handset, uint8_t byte, int64_t now) {
    if (byte == '+') {
        if (plusCount_ == 0) {
            // The initial lastData_ lies far in the past, so the very first byte can start an
            // escape; halving INT64_MIN keeps this subtraction from overflowing.
            if (now - lastData_ >= options_.guardTime) plusCount_ = 1;
        } else {
            // A fourth plus resets the count, so ++++ is plain data.
            plusCount_ = plusCount_ < 3 ? plusCount_ + 1 : 0;
        }
    } else {
        plusCount_ = 0;
    }
    lastData_ = now;
    if (plusCount_ != 3) return;
    // The timer holds the handset weakly, so a pending escape does not keep it alive, but it does
    // keep the modem. The modem must be owned by a shared_ptr, or shared_from_this throws.
    std::weak_ptr<Handset> device = handset.weak_from_this();
    std::shared_ptr<AtModem> self = shared_from_this();
    Machine::Current().Schedule(
        now + options_.guardTime,
        [self, device, now] {
            if (auto handset = device.lock()) self->CheckEscape(*handset, now);
        },
        "modem escape guard time");
}

void AtModem::CheckEscape(Handset& handset, int64_t armedAt) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A byte after the third plus changes the count or lastData_, and a hang-up clears
        // online_; either cancels the escape. The time also tells this timer from one armed by a
        // later escape.
        if (!online_ || plusCount_ != 3 || lastData_ != armedAt) return;
        online_ = false;
        plusCount_ = 0;
    }
    handset.SendToHost(Result("OK"));
}

}  // namespace emu::handset
