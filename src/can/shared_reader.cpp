#include "can/shared_reader.h"

#include <future>
#include <map>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/log_targets.h"
#include "base/platform/thread_priority.h"
#include "can/read_loop.h"

namespace nembra::trelix {

namespace {

// The shared readers of the process by what they read; an entry lives as long as its reader.
struct ReaderPool {
    struct Entry {
        const SharedReader* reader;
        std::weak_ptr<SharedReader> weak;
    };
    std::mutex mutex;
    std::map<ReaderKey, Entry> readers;
};

// Created on first use and never destroyed, like the driver slot: readers may outlive static destruction.
ReaderPool& reader_pool() {
    static ReaderPool* pool = new ReaderPool;
    return *pool;
}

// Timer scale; echoes of the other handles' frames and acknowledgements on.
Result<void, TrelixError> configure_shared_handle(const TrelixDll& dll, std::int32_t handle,
                                                  std::uint32_t timer_setting) {
    if (auto set = set_io_ctl_u32(dll, handle, TRELIX_IOCTL_SET_TIMER_SCALE, timer_setting); !set) return set;
    if (auto set = set_io_ctl_u32(dll, handle, TRELIX_IOCTL_SET_LOCAL_TXECHO, 1); !set) return set;
    return set_io_ctl_u32(dll, handle, TRELIX_IOCTL_SET_TXACK, 1);
}

}  // namespace

std::int32_t open_flags(std::uint8_t fd_mode, bool accept_virtual, std::int32_t access) {
    return (static_cast<std::int32_t>(fd_mode) << TRELIX_OPEN_FD_MODE_SHIFT) + access +
           (accept_virtual ? TRELIX_OPEN_ACCEPT_VIRTUAL : 0);
}

Result<std::shared_ptr<SharedReader>, TrelixError> SharedReader::acquire(const TrelixDll& dll,
                                                                         const ReaderKey& key,
                                                                         std::shared_ptr<const Clock> clock) {
    ReaderPool& pool = reader_pool();
    std::lock_guard lock(pool.mutex);
    if (auto found = pool.readers.find(key); found != pool.readers.end()) {
        if (std::shared_ptr<SharedReader> reader = found->second.weak.lock()) return reader;
    }
    std::int32_t handle = dll.canOpenChannel(
        key.channel, open_flags(key.fd_mode, key.accept_virtual, TRELIX_OPEN_NO_INIT_ACCESS));
    if (handle < 0) return fail(driver_error(dll, handle));
    if (auto configured = configure_shared_handle(dll, handle, key.timer_setting); !configured) {
        dll.canClose(handle);
        return fail(std::move(configured).error());
    }
    std::shared_ptr<SharedReader> reader(new SharedReader(dll.copy(), handle, key, std::move(clock)));
    pool.readers.insert_or_assign(key, ReaderPool::Entry{reader.get(), reader});
    return reader;
}

SharedReader::SharedReader(TrelixDll dll, std::int32_t handle, const ReaderKey& key,
                           std::shared_ptr<const Clock> clock)
    : dll_(std::move(dll)), handle_(handle), key_(key), clock_(std::move(clock)) {}

SharedReader::~SharedReader() {
    {
        ReaderPool& pool = reader_pool();
        std::lock_guard lock(pool.mutex);
        // A reader for the same key opened after this one's last user let go stays.
        if (auto found = pool.readers.find(key_);
            found != pool.readers.end() && found->second.reader == this) {
            pool.readers.erase(found);
        }
    }
    if (stop_) stop_->send();
    if (thread_) thread_->join();
    if (std::int32_t status = dll_.canClose(handle_); status != TRELIX_OK) {
        NEMBRA_LOG_ERROR(kTrelixLogTarget,
                         "Failed to close the CAN channel's read handle while releasing it: ",
                         driver_error(dll_, status).debug());
    }
}

Result<void, TrelixError> SharedReader::subscribe(const std::shared_ptr<Subscription>& subscription) {
    std::lock_guard lock(lifecycle_mutex_);
    if (subscribed_ > 0) {
        subscribers_.add(subscription);
        ++subscribed_;
        return {};
    }
    if (std::int32_t status = dll_.canBusOn(handle_); status != TRELIX_OK)
        return fail(driver_error(dll_, status));
    subscribers_.add(subscription);
    auto [stop_sender, stop_receiver] = sync::stop_signal();
    ReadLoopArgs args{dll_.copy(), handle_, &subscribers_, std::move(stop_receiver), &echoes_, clock_};
    // Returns once the thread is named and at its priority, so that it shows as it is from bus on.
    std::promise<void> started;
    std::future<void> named = started.get_future();
    try {
        thread_.emplace([args = std::move(args), started = std::move(started)]() mutable {
            platform::set_current_thread_name(kReadThreadName);
            platform::set_current_thread_priority(kReadThreadPriority);  // runs at normal priority if refused
            started.set_value();
            read_loop(std::move(args));
        });
    } catch (const std::system_error& error) {
        NEMBRA_LOG_ERROR(kTrelixLogTarget, "Failed to start the CAN read thread: ", error.what());
        subscribers_.remove(subscription);
        dll_.canBusOff(handle_);
        return fail(TrelixError{kStatusThreadStartFailed, "Failed to start the CAN read thread!"});
    }
    named.wait();
    stop_ = std::move(stop_sender);
    subscribed_ = 1;
    return {};
}

Result<void, TrelixError> SharedReader::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    // Without the lifecycle mutex: the read thread may be in this subscriber's sink, waiting for a lock
    // that a writer holds, and other channels go on and off the bus meanwhile.
    subscribers_.remove(subscription);
    std::lock_guard lock(lifecycle_mutex_);
    if (subscribed_ > 0) --subscribed_;
    if (subscribed_ > 0) return {};
    // The last one out: the thread is in no sink now and calls none any more.
    if (stop_) {
        stop_->send();
        stop_.reset();
    }
    if (thread_) {
        thread_->join();
        thread_.reset();
    }
    echoes_.forget_outstanding();
    if (std::int32_t status = dll_.canBusOff(handle_); status != TRELIX_OK)
        return fail(driver_error(dll_, status));
    return {};
}

Result<void, TrelixError> SharedReader::off_bus_unless_used() {
    std::lock_guard lock(lifecycle_mutex_);
    if (subscribed_ > 0) return {};
    if (std::int32_t status = dll_.canBusOff(handle_); status != TRELIX_OK)
        return fail(driver_error(dll_, status));
    return {};
}

}  // namespace nembra::trelix
