#include "internal_types/message_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

namespace nembra {
namespace {

std::vector<std::uint8_t> counting(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    return bytes;
}

// Sizes on both sides of the inline storage of one CAN frame's bytes, up to the longest message.
TEST(MessageData, HoldsItsBytesThroughCopiesMovesAndGrowth) {
    for (std::size_t size : {0u, 1u, 8u, 9u, 1785u}) {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> bytes = counting(size);
        MessageData data(bytes.begin(), bytes.end());
        EXPECT_EQ(data.size(), size);
        EXPECT_EQ(data, bytes);

        MessageData copy = data;
        EXPECT_EQ(copy, data);
        MessageData moved = std::move(copy);
        EXPECT_EQ(moved, bytes);
        EXPECT_TRUE(copy.empty());  // a moved-from value is empty

        MessageData assigned{9, 9, 9};
        assigned = data;
        EXPECT_EQ(assigned, bytes);
        MessageData move_assigned(20, 7);
        move_assigned = std::move(assigned);
        EXPECT_EQ(move_assigned, bytes);

        MessageData grown;
        for (std::uint8_t byte : bytes) grown.push_back(byte);
        EXPECT_EQ(grown, bytes);
        grown.resize(size + 3);  // new bytes are 0
        std::vector<std::uint8_t> longer = bytes;
        longer.resize(size + 3);
        EXPECT_EQ(grown, longer);

        // From a frame's buffer, read past the message's bytes: only `size` of them are taken, whatever the
        // value held before, and bytes it grows by later are still 0.
        std::vector<std::uint8_t> buffer = bytes;
        buffer.resize(std::max<std::size_t>(size, 64), 0xEE);
        for (MessageData padded : {MessageData(), MessageData(counting(1785))}) {
            padded.assign_padded(buffer.data(), size);
            EXPECT_EQ(padded, bytes);
            padded.resize(size + 1);
            EXPECT_EQ(padded[size], 0);
        }
    }
    EXPECT_FALSE(MessageData({1, 2}) == MessageData({1, 3}));
    EXPECT_FALSE(MessageData({1, 2}) == MessageData({1, 2, 0}));
}

}  // namespace
}  // namespace nembra
