// The raw node as the GoogleTest suites use it: a node that cannot open, or a frame the driver refuses to
// send, fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "raw_node.h"

namespace nembra::test {

class TestNode : public RawNode {
  public:
    explicit TestNode(std::int32_t can_channel) : RawNode(can_channel) {
        EXPECT_EQ(status(), TRELIX_OK) << "raw node cannot open channel " << can_channel;
    }

    // Sends one frame (an extended one unless `flags` say otherwise); the driver's time just before it went
    // out.
    std::uint32_t send(std::uint32_t id, const Bytes& data, std::uint32_t flags = TRELIX_MSG_EXT) {
        const std::uint32_t before = now();
        EXPECT_EQ(RawNode::send(id, data, flags), TRELIX_OK) << "raw node cannot send " << std::hex << id;
        return before;
    }
};

}  // namespace nembra::test
