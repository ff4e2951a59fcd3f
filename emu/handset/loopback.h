// A handset that sends back everything the host sends, with DTR wired to DSR and DCD as on a
// loopback plug.
#pragma once

#include "emu/handset/handset.h"

namespace emu::handset {

class Loopback : public HandsetBehaviour {
public:
    void Received(Handset& handset, const std::vector<uint8_t>& data) override;
    void LinesChanged(Handset& handset, bool dtr, bool rts) override;
};

}  // namespace emu::handset
