#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace nembra::platform {

// A mark, known to every process of the machine by its name, that its holder is alive: it is held from
// `hold` until the token is destroyed or the holding process ends in any way, a crash included, and it does
// not depend on the thread that took it. Names are unique for the life of what they stand for, so a token of
// an ended process is never mistaken for one of a later process.
//
// Linux: an exclusive advisory lock (flock) on the file `name` in the lock files' folder (NamedLock::
// directory()); the file is removed when the token is destroyed, or by the first `is_held` or `remove_free`
// that finds it free. A look at a token takes a shared lock for a moment, so looks never disturb each other
// and a holder waits a look out instead of taking it for another holder.
// Windows: the named event `name`, which the system removes with the last handle to it.
class LivenessToken {
  public:
    // Takes the token `name`. On failure (it cannot be created, or another holder has it): a text for the
    // log.
    static Result<LivenessToken, std::string> hold(const std::string& name);

    // True while some process holds the token `name`; false when nobody does (its holder ended or never
    // took it). A token that cannot be examined counts as held.
    static bool is_held(const std::string& name);

    // Takes the token's name anew when its file was removed under it (an age cleaner, say), so that looks
    // find it held again. Nothing when the token is intact (always on Windows); else a text for the log when
    // it could not be taken anew.
    std::optional<std::string> renew();

    // Removes what the tokens whose names begin with `prefix` left behind when nobody holds them any more:
    // a process that ended without destroying its tokens leaves its files on Linux. Held tokens are left
    // alone. Nothing to do on Windows, where a token goes with its holder's last handle.
    static void remove_free(const std::string& prefix);

    LivenessToken(LivenessToken&& other) noexcept
        : handle_(std::exchange(other.handle_, kNoHandle)), name_(std::move(other.name_)) {}
    LivenessToken& operator=(LivenessToken&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, kNoHandle);
            name_ = std::move(other.name_);
        }
        return *this;
    }
    LivenessToken(const LivenessToken&) = delete;
    LivenessToken& operator=(const LivenessToken&) = delete;
    ~LivenessToken() { release(); }

  private:
    LivenessToken(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void release() noexcept;

    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle;
    std::string name_;
};

}  // namespace nembra::platform
