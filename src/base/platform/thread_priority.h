#pragma once

#include <string>

namespace nembra::platform {

// Names the calling thread for debuggers and process listings. Where the platform limits the length of
// thread names (Linux: 15 characters), the longest prefix that fits is used.
void set_current_thread_name(const std::string& name);

// Asks for `priority` on the cross-platform scale 0..99 (99 highest) for the calling thread, under the
// scheduling policy it runs with now. Returns false when the system refused; the thread keeps running at
// its old priority then. Linux, real-time policies: the same share of that policy's range; time-sharing
// policies have no static priority, so the request is refused there. Windows: the five priority levels from
// lowest to highest, 80 and above being THREAD_PRIORITY_HIGHEST.
bool set_current_thread_priority(int priority);

}  // namespace nembra::platform
