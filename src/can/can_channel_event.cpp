/*
 * Turns a failed write's TrelixWriteError into a single line of text, using str_cat.
 */
#include "can/can_channel_event.h"

#include "base/str_cat.h"

namespace nembra::trelix {

std::string TrelixWriteError::display() const {
    return str_cat(status, ": ", message, " [", timestamp, "]");
}

}  // namespace nembra::trelix
