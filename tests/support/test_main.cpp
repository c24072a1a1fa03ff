/*
 * Picks a private bus namespace before any test opens a channel.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process_env.h"

int main(int argc, char** argv) {
    nembra::test::use_private_bus_namespace();
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
