#include "base/sync/ring_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace nembra::sync {
namespace {

std::vector<int> drain(RingBuffer<int>& ring) {
    std::vector<int> values;
    for (; !ring.empty(); ring.pop_front()) values.push_back(ring.front());
    return values;
}

std::vector<int> fill(RingBuffer<int>& ring, int count) {
    std::vector<int> values;
    for (int i = 0; i < count; ++i) {
        ring.push_back(i);
        values.push_back(i);
    }
    return values;
}

TEST(RingBuffer, KeepsOrderAcrossTheEndOfItsStorageAndWhileGrowing) {
    RingBuffer<int> ring;
    fill(ring, 10);
    for (int i = 0; i < 6; ++i) ring.pop_front();  // head in the middle: what follows wraps, then grows
    for (int i = 10; i < 40; ++i) ring.push_back(i);
    std::vector<int> expected;
    for (int i = 6; i < 40; ++i) expected.push_back(i);
    EXPECT_EQ(drain(ring), expected);
}

// Large storage stays while fills keep using it, and goes once a fill used little of it.
TEST(RingBuffer, LargeStorageGoesOnlyAfterAFillThatUsedLittleOfIt) {
    RingBuffer<int> ring;
    EXPECT_EQ(drain(ring), std::vector<int>{});
    const auto big = fill(ring, 20000);
    const std::size_t grown = ring.capacity();
    EXPECT_EQ(drain(ring), big);
    EXPECT_EQ(ring.capacity(), grown);  // a fill that used it: kept
    fill(ring, 15000);
    drain(ring);
    EXPECT_EQ(ring.capacity(), grown);
    const auto small = fill(ring, 100);
    EXPECT_EQ(drain(ring), small);
    EXPECT_LT(ring.capacity(), grown);  // the burst has passed
    fill(ring, 3);
    drain(ring);
    EXPECT_LE(ring.capacity(), 4096u);
}

}  // namespace
}  // namespace nembra::sync
