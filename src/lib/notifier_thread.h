#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace nembra {

// The notifier thread of one opening of a channel.
struct NotifierThread {
    std::thread thread;
    // Set when a callback of the channel closed it: the thread calls no callback any more and ends.
    std::shared_ptr<std::atomic<bool>> let_go = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace nembra
