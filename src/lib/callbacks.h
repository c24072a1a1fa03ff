#pragma once

#include "nembra.h"

namespace nembra {

// The callbacks of a channel and the context passed back to them; a copy goes to the notifier thread.
struct Callbacks {
    j1939_rx_callback rx_callback = nullptr;
    j1939_tx_callback tx_callback = nullptr;
    j1939_address_callback address_callback = nullptr;
    void* context = nullptr;

    bool any() const {
        return rx_callback != nullptr || tx_callback != nullptr || address_callback != nullptr;
    }
};

}  // namespace nembra
