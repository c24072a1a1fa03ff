/*
 * Runs one handle's CAN_RAW socket. bus_on brings the interface up and opens and binds the socket,
 * and write sends frames after telling sibling handles to expect them back. read and write_sync
 * pull frames off the socket through pump and receive_one into a bounded queue, and receive_one
 * sorts each frame as a confirmation of this socket's own send, a sibling's echo, an error frame
 * or an ordinary reception. The state mutex guards the settings and the descriptor, the read mutex
 * admits one socket reader and the write mutex one sender, and where they are held together the
 * read and write mutexes come before the state mutex.
 */
#include "handle.h"

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "link.h"
#include "statuses.h"

namespace trelix_socketcan {

namespace {

// When the queue is full, queue drops the oldest frame and raises the overrun flag, so the reader
// learns of the loss before its next frame.
constexpr std::size_t kQueueLimit = 16384;        // frames read ahead for one handle before the oldest go
constexpr std::size_t kExpectedEchoLimit = 4096;  // frames of one sibling not yet seen coming back
constexpr std::size_t kEchoSearchDepth = 64;      // how far a sibling's frame may have overtaken others
// Asked for with SO_RCVBUFFORCE in bus_on, falling back to SO_RCVBUF.
constexpr int kReceiveBufferBytes = 1 << 20;
// Bit of Frame::flags that write turns into CAN_RTR_FLAG and receive_one sets from it.
constexpr std::uint32_t kFlagRtr = 0x1;
// Deadline meaning no timeout: pump then polls with -1 and never returns TRELIX_ERR_NOMSG.
constexpr std::int64_t kForever = INT64_MAX;

// Monotonic milliseconds for deadlines, so wall-clock changes do not shorten or stretch a timeout;
// 2 s and 500000000 ns give 2500.
std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wall-clock microseconds since the epoch, used for frames without a kernel timestamp and for
// read_timer.
std::int64_t realtime_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Turns a relative timeout into an absolute monotonic deadline; the infinite value maps to
// kForever instead of a sum.
std::int64_t deadline_after(std::uint32_t timeout_ms) {
    return timeout_ms == TRELIX_INFINITE_TIMEOUT ? kForever : now_ms() + timeout_ms;
}

void set_option(int fd, int level, int name, int value) {
    // Best effort: a kernel without the option still carries frames.
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

Handle::Handle(int number, int channel, std::string interface_name, bool init_access)
    : number_(number),
      channel_(channel),
      interface_name_(std::move(interface_name)),
      init_access_(init_access) {
    // Created nonblocking so bus_off's drain read never waits; if creation fails wake_fd_ stays
    // negative and bus_on refuses to start.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Handle::~Handle() {
    // Closes any open socket before the eventfd that wakes its readers goes away.
    bus_off();
    if (wake_fd_ >= 0) close(wake_fd_);
}

bool Handle::on_bus() const {
    std::lock_guard lock(state_mutex_);
    return fd_ >= 0;
}

std::int32_t Handle::set_timer_scale(std::uint32_t microseconds_per_tick) {
    // Zero is refused because ticks divides by the scale.
    if (microseconds_per_tick == 0) return fail(TRELIX_ERR_PARAM, "a timer tick of 0 microseconds");
    std::lock_guard lock(state_mutex_);
    timer_scale_ = microseconds_per_tick;
    return TRELIX_OK;
}

std::int32_t Handle::set_local_echo(bool on) {
    std::lock_guard lock(state_mutex_);
    local_echo_ = on;
    return TRELIX_OK;
}

std::int32_t Handle::set_tx_ack(bool on) {
    std::lock_guard lock(state_mutex_);
    tx_ack_ = on;
    return TRELIX_OK;
}

std::int32_t Handle::bus_on() {
    // Holding both mutexes keeps readers and writers out while the socket is built; a handle
    // already on bus returns at once without touching the link.
    std::scoped_lock lock(read_mutex_, write_mutex_);
    {
        std::lock_guard state(state_mutex_);
        if (fd_ >= 0) return TRELIX_OK;
    }
    if (wake_fd_ < 0) return fail(TRELIX_ERR_DRIVER, "no wake-up event for the handle");
    LinkInfo link;
    if (std::int32_t status = read_link(interface_name_, link); status != TRELIX_OK) return status;
    if (!link.up) {
        if (std::int32_t status = set_link_up(interface_name_, link.index, true); status != TRELIX_OK)
            return status;
    }
    int fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return fail_errno("opening a CAN_RAW socket", interface_name_, errno);
    // Our own frames come back once sent: they confirm transmission and are the acknowledgements.
    set_option(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, 1);
    // Every error class is subscribed, so error frames reach receive_one.
    can_err_mask_t errors = CAN_ERR_MASK;
    (void)setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
    // SO_TIMESTAMP lets receive_one stamp frames with the kernel's receive time; SO_RXQ_OVFL adds
    // a running count of frames the kernel dropped for this socket.
    set_option(fd, SOL_SOCKET, SO_TIMESTAMP, 1);
    set_option(fd, SOL_SOCKET, SO_RXQ_OVFL, 1);
    // SO_RCVBUFFORCE can exceed the system limit but needs privilege; on failure the ordinary
    // option is tried, which the kernel caps.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof kReceiveBufferBytes) != 0) {
        set_option(fd, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes);
    }
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = link.index;
    // Binding to the interface index ties the socket to this channel; on failure the descriptor is
    // closed before returning.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        close(fd);
        return fail_errno("binding the CAN_RAW socket", interface_name_, error);
    }
    // The queue and counters restart at each bus on, so write_sync and status_flags compare only
    // frames of this session; overruns_ is not reset and counts over the handle's life.
    received_.clear();
    overrun_ = false;
    kernel_drops_ = 0;
    sent_ = 0;
    confirmed_ = 0;
    {
        std::lock_guard echoes(echo_mutex_);
        expected_echoes_.clear();
    }
    // The descriptor is published last, so on_bus and the other calls see it only once it is fully
    // set up.
    std::lock_guard state(state_mutex_);
    fd_ = fd;
    return TRELIX_OK;
}

// Two phases: signal the eventfd under the state mutex alone, since a reader in pump holds the
// read mutex while polling, then take both mutexes once that reader has let go.
std::int32_t Handle::bus_off() {
    {
        // Wake a reader that waits on the socket, so that it lets go of the read mutex.
        std::lock_guard state(state_mutex_);
        if (fd_ < 0) return TRELIX_OK;
        std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }
    std::scoped_lock lock(read_mutex_, write_mutex_);
    std::lock_guard state(state_mutex_);
    // With both mutexes held no reader or writer is using fd_, so it can be closed here.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // Reading the eventfd resets its counter to zero, so the next session's pump does not see this
    // wake and report off bus at once.
    std::uint64_t count = 0;
    (void)::read(wake_fd_, &count, sizeof count);
    received_.clear();
    std::lock_guard echoes(echo_mutex_);
    expected_echoes_.clear();
    return TRELIX_OK;
}

Handle::EchoKey Handle::key_of(std::uint32_t can_id, std::uint8_t length, const std::uint8_t* data) {
    // Bytes past the length stay zero from the initializer, so frames with equal id, length and
    // payload compare equal whatever their spare bytes held.
    EchoKey key{can_id, length, {}};
    std::memcpy(key.data, data, std::min<std::size_t>(length, 8));
    return key;
}

// Kept per writer's handle number so each writer's frames stay in send order; beyond 4096 the
// oldest expectation is dropped.
void Handle::expect_echo(int writer, const EchoKey& key) {
    std::lock_guard lock(echo_mutex_);
    auto& expected = expected_echoes_[writer];
    expected.push_back(key);
    if (expected.size() > kExpectedEchoLimit) expected.pop_front();
}

// Undoes expect_echo after a failed send, searching from the back because the newest matching key
// is the one just added; std::next(found).base() is the forward iterator at the found element.
void Handle::forget_echo(int writer, const EchoKey& key) {
    std::lock_guard lock(echo_mutex_);
    auto& expected = expected_echoes_[writer];
    auto found = std::find(expected.rbegin(), expected.rend(), key);
    if (found != expected.rend()) expected.erase(std::next(found).base());
}

// Looks at only the first 64 expectations of each writer, since a writer's frames come back in
// send order. Example: with A, B, C expected and C arriving, A, B and C are all erased and true is
// returned.
bool Handle::take_echo(const EchoKey& key) {
    std::lock_guard lock(echo_mutex_);
    for (auto& [writer, expected] : expected_echoes_) {
        std::size_t depth = std::min(expected.size(), kEchoSearchDepth);
        auto end = expected.begin() + static_cast<std::ptrdiff_t>(depth);
        auto found = std::find(expected.begin(), end, key);
        if (found != end) {
            // Frames expected before this one never came back (a full receive buffer dropped them).
            expected.erase(expected.begin(), std::next(found));
            return true;
        }
    }
    return false;
}

// Copies the scale under the lock, then divides: with the default 1000, 1234567 microseconds give
// 1234 ticks. The cast keeps the low 32 bits, so the count wraps.
std::uint32_t Handle::ticks(std::int64_t microseconds) const {
    std::uint32_t scale;
    {
        std::lock_guard lock(state_mutex_);
        scale = timer_scale_;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(microseconds) / scale);
}

std::int32_t Handle::read_timer(std::uint32_t& time) const {
    time = ticks(realtime_us());
    return TRELIX_OK;
}

// Called only with the read mutex held, which guards the queue and the overrun fields.
void Handle::queue(const Frame& frame) {
    if (received_.size() >= kQueueLimit) {
        received_.pop_front();
        overrun_ = true;
        ++overruns_;
    }
    received_.push_back(frame);
}

// Settings are read once, so a frame is filed by the echo and acknowledgement settings in force
// when it was read.
std::int32_t Handle::receive_one() {
    int fd;
    bool echo_on, ack_on;
    {
        std::lock_guard lock(state_mutex_);
        fd = fd_;
        echo_on = local_echo_;
        ack_on = tx_ack_;
    }
    if (fd < 0) return fail(TRELIX_ERR_OFFBUS);
    can_frame raw{};
    iovec io{&raw, sizeof raw};
    // Room for the timestamp and drop-count control messages, with slack for any other the kernel
    // attaches.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval)) + CMSG_SPACE(sizeof(std::uint32_t)) + 64];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT);
    if (size < 0) {
        // No frame waiting, or an interrupted call, gives TRELIX_ERR_NOMSG so pump goes on to poll
        // rather than fail.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return TRELIX_ERR_NOMSG;
        return fail_errno("reading the CAN_RAW socket", interface_name_, errno);
    }
    // Returning OK rather than NOMSG keeps the caller's drain loop reading past this message.
    if (static_cast<std::size_t>(size) < sizeof raw) return TRELIX_OK;  // not a classic CAN frame
    std::int64_t time_us = -1;
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET) continue;
        if (item->cmsg_type == SCM_TIMESTAMP) {
            timeval tv;
            std::memcpy(&tv, CMSG_DATA(item), sizeof tv);
            time_us = static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
        } else if (item->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t drops;
            std::memcpy(&drops, CMSG_DATA(item), sizeof drops);
            // The kernel's count is cumulative since bus on; a change from the last value seen
            // raises one overrun, however many frames it covers.
            if (drops != kernel_drops_) {
                kernel_drops_ = drops;
                overrun_ = true;
                ++overruns_;
            }
        }
    }
    Frame frame;
    // Clamped to 8 so the copy stays inside Frame::data.
    frame.length = std::min<std::uint8_t>(raw.len, 8);
    std::memcpy(frame.data, raw.data, frame.length);
    frame.time = ticks(time_us >= 0 ? time_us : realtime_us());
    // Error frames keep all 8 data bytes and skip the confirmation and echo sorting.
    if (raw.can_id & CAN_ERR_FLAG) {
        frame.id = raw.can_id & CAN_ERR_MASK;
        frame.flags = TRELIX_MSG_ERROR_FRAME;
        frame.length = 8;
        std::memcpy(frame.data, raw.data, 8);
        queue(frame);
        return TRELIX_OK;
    }
    const bool extended = (raw.can_id & CAN_EFF_FLAG) != 0;
    frame.id = raw.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    frame.flags = (extended ? TRELIX_MSG_EXT : TRELIX_MSG_STD) | ((raw.can_id & CAN_RTR_FLAG) ? kFlagRtr : 0);
    // MSG_CONFIRM marks frames this socket sent; each one counts toward confirmed_, which
    // write_sync and status_flags compare with sent_.
    if (message.msg_flags & MSG_CONFIRM) {
        // Our own frame, sent: it confirms the transmission, and is reported when acknowledgements are on.
        ++confirmed_;
        if (ack_on) {
            frame.flags |= TRELIX_MSG_TXACK;
            queue(frame);
        }
        return TRELIX_OK;
    }
    // MSG_DONTROUTE marks frames looped back from another socket on this host; only those matching
    // a sibling's expectation count as echoes, so frames from other processes are queued as
    // ordinary receptions.
    if ((message.msg_flags & MSG_DONTROUTE) && take_echo(key_of(raw.can_id, raw.len, raw.data))) {
        // Sent by another handle of this channel in this process.
        if (echo_on) {
            frame.flags |= TRELIX_MSG_LOCAL_TXECHO;
            queue(frame);
        }
        return TRELIX_OK;
    }
    queue(frame);
    return TRELIX_OK;
}

template <class Done>
std::int32_t Handle::pump(std::int64_t deadline_ms, Done done) {
    int fd;
    {
        std::lock_guard lock(state_mutex_);
        fd = fd_;
    }
    if (fd < 0) return fail(TRELIX_ERR_OFFBUS);
    // Everything waiting is drained before the deadline is checked, so even a zero timeout takes a
    // frame already in the socket.
    while (!done()) {
        std::int32_t status = receive_one();
        if (status == TRELIX_OK) continue;
        if (status != TRELIX_ERR_NOMSG) return status;
        std::int64_t remaining = deadline_ms == kForever ? -1 : deadline_ms - now_ms();
        if (deadline_ms != kForever && remaining <= 0) return TRELIX_ERR_NOMSG;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int ready =
            poll(fds, 2, remaining < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(remaining, INT_MAX)));
        if (ready < 0 && errno != EINTR)
            return fail_errno("waiting on the CAN_RAW socket", interface_name_, errno);
        // A signal on the eventfd means bus_off is waiting for the read mutex.
        if (ready > 0 && (fds[1].revents & POLLIN)) return fail(TRELIX_ERR_OFFBUS);
    }
    return TRELIX_OK;
}

std::int32_t Handle::read(Frame& frame, std::uint32_t timeout_ms) {
    // The deadline is fixed before waiting for the read mutex, so time spent behind another reader
    // counts against the timeout.
    const std::int64_t deadline = deadline_after(timeout_ms);
    std::lock_guard lock(read_mutex_);
    if (!on_bus()) return fail(TRELIX_ERR_OFFBUS);
    // The socket is read only when nothing is queued; a pending overrun is reported without
    // waiting.
    if (received_.empty() && !overrun_) {
        std::int32_t status = pump(deadline, [&] { return !received_.empty() || overrun_; });
        if (status != TRELIX_OK) return status;
    }
    // An overrun is reported once, ahead of the frames still queued, which the next reads return.
    if (overrun_) {
        overrun_ = false;
        return fail(TRELIX_ERR_OVERRUN, "frames were lost on " + interface_name_);
    }
    frame = received_.front();
    received_.pop_front();
    return TRELIX_OK;
}

std::int32_t Handle::write(const Frame& frame, const std::vector<std::shared_ptr<Handle>>& siblings) {
    // Validation runs before any lock. Example: id 0x800 without TRELIX_MSG_EXT exceeds
    // CAN_SFF_MASK and is refused.
    if (frame.flags & TRELIX_MSG_ERROR_FRAME) {
        return fail(TRELIX_ERR_UNSUPPORTED, "SocketCAN does not send error frames");
    }
    const bool extended = (frame.flags & TRELIX_MSG_EXT) != 0;
    if (extended && (frame.flags & TRELIX_MSG_STD))
        return fail(TRELIX_ERR_PARAM, "both standard and extended");
    if (frame.id > (extended ? CAN_EFF_MASK : CAN_SFF_MASK)) {
        return fail(TRELIX_ERR_PARAM, "the identifier does not fit a " + std::string(extended ? "29" : "11") +
                                          "-bit identifier");
    }
    if (frame.length > 8) return fail(TRELIX_ERR_PARAM, "more than 8 data bytes in a classic CAN frame");

    can_frame raw{};
    raw.can_id = frame.id | (extended ? CAN_EFF_FLAG : 0) | ((frame.flags & kFlagRtr) ? CAN_RTR_FLAG : 0);
    raw.len = frame.length;
    std::memcpy(raw.data, frame.data, frame.length);
    // The key is built from the same raw fields a sibling will receive.
    const EchoKey key = key_of(raw.can_id, raw.len, raw.data);

    std::lock_guard lock(write_mutex_);
    int fd;
    {
        std::lock_guard state(state_mutex_);
        fd = fd_;
    }
    if (fd < 0) return fail(TRELIX_ERR_OFFBUS);
    // Make room for the confirmation: a handle nobody reads would otherwise fill its receive buffer.
    if (read_mutex_.try_lock()) {
        while (receive_one() == TRELIX_OK) {
        }
        read_mutex_.unlock();
    }
    // Expectations go in before the send, so an echo arriving right after it already finds its
    // key; the write mutex keeps them in send order.
    for (const auto& sibling : siblings) sibling->expect_echo(number_, key);
    if (send(fd, &raw, sizeof raw, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof raw)) {
        int error = errno;
        // A failed or partial send withdraws the expectations, so siblings do not take a later
        // matching frame for this one's echo.
        for (const auto& sibling : siblings) sibling->forget_echo(number_, key);
        return fail_errno("sending on the CAN_RAW socket", interface_name_, error);
    }
    ++sent_;
    return TRELIX_OK;
}

std::int32_t Handle::write_sync(std::uint32_t timeout_ms) {
    // Waits only for the frames sent when the call began; later writes are not waited for.
    const std::int64_t deadline = deadline_after(timeout_ms);
    const std::uint64_t target = sent_;
    // A reader that holds the socket counts confirmations too; wait for it in short steps.
    while (!read_mutex_.try_lock()) {
        if (confirmed_ >= target) return TRELIX_OK;
        if (now_ms() >= deadline)
            return fail(TRELIX_ERR_TIMEOUT, "frames on " + interface_name_ + " not sent yet");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(read_mutex_, std::adopt_lock);
    std::int32_t status = pump(deadline, [&] { return confirmed_ >= target; });
    // pump returns NOMSG only at the deadline, so that becomes a timeout.
    if (status == TRELIX_ERR_NOMSG) {
        return fail(TRELIX_ERR_TIMEOUT,
                    "frames on " + interface_name_ + " not sent yet (is another node on the bus?)");
    }
    return status;
}

// Off bus gives bus off alone; on bus the state is always error active, with pending and overrun
// bits from this handle's counters and queue.
std::int32_t Handle::status_flags(std::uint32_t& flags) {
    std::lock_guard lock(read_mutex_);
    if (!on_bus()) {
        flags = TRELIX_STAT_BUS_OFF;
        return TRELIX_OK;
    }
    flags = TRELIX_STAT_ERROR_ACTIVE;
    if (confirmed_ < sent_) flags |= TRELIX_STAT_TX_PENDING;
    if (!received_.empty()) flags |= TRELIX_STAT_RX_PENDING;
    if (overrun_) flags |= TRELIX_STAT_OVERRUN;
    return TRELIX_OK;
}

// Transmit and receive error counts are always 0; overruns is the lifetime total of queue drops
// and kernel drop changes.
std::int32_t Handle::error_counters(std::uint32_t& tx_errors, std::uint32_t& rx_errors,
                                    std::uint32_t& overruns) {
    std::lock_guard lock(read_mutex_);
    tx_errors = 0;
    rx_errors = 0;
    overruns = overruns_;
    return TRELIX_OK;
}

}  // namespace trelix_socketcan
