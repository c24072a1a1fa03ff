#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <system_error>

#include "base/platform/standard_output.h"

namespace nembra::platform {

namespace {

// Keeps SIGPIPE blocked in the calling thread for its lifetime. A write to a pipe without reader raises
// SIGPIPE at the writing thread; while it is blocked the signal stays pending instead of ending the
// process, and the write fails with EPIPE. The disposition (handler, ignore) is never touched.
class PipeSignalBlocked {
  public:
    PipeSignalBlocked() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
    }
    ~PipeSignalBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    PipeSignalBlocked(const PipeSignalBlocked&) = delete;
    PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

    // Takes back the SIGPIPE that our own failed write raised. One that was pending before belongs to the
    // application (signals of one kind do not queue, so ours merged into it) and is left alone.
    void consume_own_signal() {
        if (was_pending_) return;
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }

  private:
    sigset_t pipe_only_;
    sigset_t previous_;
    bool was_pending_ = false;
};

}  // namespace

std::optional<std::string> write_standard_output(std::string_view bytes) {
    PipeSignalBlocked blocked;
    errno = 0;
    const bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
    if (written) return std::nullopt;
    const int error = errno;
    std::clearerr(stdout);
    if (error == EPIPE) blocked.consume_own_signal();
    return std::generic_category().message(error);
}

}  // namespace nembra::platform
