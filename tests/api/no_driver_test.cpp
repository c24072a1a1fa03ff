// The library in a folder without the CAN driver, as on a machine where the driver is not installed.
#include <gtest/gtest.h>

#include "nembra.h"

namespace {

TEST(WithoutDriver, ChannelCreationFailsAndTheLibraryStaysUsable) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const j1939_create_result created = j1939_create_channel(0, 1, 250000);
        EXPECT_EQ(created.status, J1939_ERR_FAILED) << attempt;
        EXPECT_EQ(created.handle, 0u) << attempt;
    }
    EXPECT_EQ(j1939_destroy_channel(1), J1939_ERR_HANDLE);
    EXPECT_EQ(j1939_get_channel_option(1, J1939_OPTION_TP_T1_MS).status, J1939_ERR_HANDLE);
}

}  // namespace
