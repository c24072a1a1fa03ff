// Injected faults: the n-th call of a named function returns a chosen status.
#include <gtest/gtest.h>

#include "driver_fixture.h"

namespace vd_test {
namespace {

// Clears the injected faults when a test ends, however it ends.
struct FaultsCleared {
    ~FaultsCleared() { trelixVirtualSetFaults(nullptr); }
};

TEST(Faults, TheNthCallReturnsTheStatus) {
    FaultsCleared cleared;
    Handle writer(0), other(1);
    ASSERT_EQ(canBusOn(other), TRELIX_OK);
    ASSERT_EQ(trelixVirtualSetFaults("canWriteSync:2:-7, canBusOn:2+:-11"), TRELIX_OK);
    EXPECT_EQ(canBusOn(writer), TRELIX_OK);
    EXPECT_EQ(canBusOn(writer), TRELIX_ERR_DRIVER);
    EXPECT_EQ(canBusOn(writer), TRELIX_ERR_DRIVER) << "a rule with + holds for every later call";
    ASSERT_EQ(write_frame(writer, 1), TRELIX_OK);
    EXPECT_EQ(canWriteSync(writer, 0), TRELIX_OK);
    EXPECT_EQ(canWriteSync(writer, 0), TRELIX_ERR_TIMEOUT);
    EXPECT_EQ(canWriteSync(writer, 0), TRELIX_OK);

    ASSERT_EQ(trelixVirtualSetFaults(""), TRELIX_OK);
    EXPECT_EQ(canBusOn(writer), TRELIX_OK);
}

TEST(Faults, MalformedRulesAreRefused) {
    FaultsCleared cleared;
    for (const char* rules : {"canWrite:0:-1", "canNothing:1:-1", "canWrite:1", "canWrite:x:-1",
                              "canWrite:1:abc", "canWrite:1:-1:2"})
        EXPECT_EQ(trelixVirtualSetFaults(rules), TRELIX_ERR_PARAM) << rules;
}

TEST(Faults, TheEnvironmentIsReadWhenTheLibraryIsInitialised) {
    FaultsCleared cleared;
    {
        ScopedEnv faults("TRELIX_VIRTUAL_FAULTS", "canOpenChannel:1:-3;vxReadTimer:1+:-10");
        canInitializeLibrary();
        EXPECT_EQ(Handle(0).get(), TRELIX_ERR_NOTFOUND);
        Handle handle(0);
        ASSERT_GE(handle.get(), 0);
        uint32_t time = 0;
        EXPECT_EQ(vxReadTimer(handle, &time), TRELIX_ERR_INVHANDLE);
    }
    {
        // A malformed value makes every open fail with a status that says so.
        ScopedEnv faults("TRELIX_VIRTUAL_FAULTS", "canOpenChannel:first:-3");
        canInitializeLibrary();
        EXPECT_EQ(Handle(0).get(), TRELIX_ERR_CONFIG);
    }
    canInitializeLibrary();
    EXPECT_GE(Handle(0).get(), 0);
}

}  // namespace
}  // namespace vd_test
