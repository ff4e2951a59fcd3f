/*
 * Echoes inside the Received call itself, and sets or clears both carrier bits from DTR alone,
 * whatever RTS does.
 */
#include "emu/handset/loopback.h"

namespace emu::handset {

void Loopback::Received(Handset& handset, const std::vector<uint8_t>& data) { handset.SendToHost(data); }

void Loopback::LinesChanged(Handset& handset, bool dtr, bool) {
    handset.SetSerialState(dtr ? kRxCarrier | kTxCarrier : 0);
}

}  // namespace emu::handset
