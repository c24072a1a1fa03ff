// The library loaded at run time by a host that unloads it again, as plug-in hosts and scripting languages
// do: threads it started and state it left in the host's threads must not run into unmapped code.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/platform/dynamic_library.h"
#include "nembra.h"

namespace {

// The entry points this test calls, taken from a loaded copy of the library.
struct Api {
    std::unique_ptr<nembra::platform::DynamicLibrary> library;
    decltype(&j1939_create_channel) create = nullptr;
    decltype(&j1939_destroy_channel) destroy = nullptr;
    decltype(&j1939_open_channel) open = nullptr;
    decltype(&j1939_close_channel) close = nullptr;
    decltype(&j1939_register_callbacks) register_callbacks = nullptr;
    decltype(&j1939_read) read = nullptr;

    static Api load() {
        Api api;
        api.library = nembra::platform::DynamicLibrary::open(NEMBRA_LIBRARY_FILE);
        if (!api.library) return api;
        api.create = api.get<decltype(&j1939_create_channel)>("j1939_create_channel");
        api.destroy = api.get<decltype(&j1939_destroy_channel)>("j1939_destroy_channel");
        api.open = api.get<decltype(&j1939_open_channel)>("j1939_open_channel");
        api.close = api.get<decltype(&j1939_close_channel)>("j1939_close_channel");
        api.register_callbacks = api.get<decltype(&j1939_register_callbacks)>("j1939_register_callbacks");
        api.read = api.get<decltype(&j1939_read)>("j1939_read");
        return api;
    }
    bool complete() const {
        return library && create && destroy && open && close && register_callbacks && read;
    }

  private:
    template <class F>
    F get(const char* name) const {
        return reinterpret_cast<F>(library->symbol(name));
    }
};

void on_rx(uint32_t, void*, j1939_id, uint64_t, const uint8_t*, uint32_t, uint32_t) {}

// A host thread that lives on after the library was unloaded, until it is told to end.
class HostThread {
  public:
    template <class F>
    explicit HostThread(F work) {
        thread_ = std::thread([this, work] {
            work();
            std::unique_lock lock(mutex_);
            state_ = State::Worked;
            changed_.notify_all();
            changed_.wait(lock, [&] { return state_ == State::End; });
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return state_ == State::Worked; });
    }
    ~HostThread() { end(); }
    // Lets the thread end, running its thread-local destructors, and joins it.
    void end() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            state_ = State::End;
            changed_.notify_all();
        }
        thread_.join();
    }

  private:
    enum class State { Working, Worked, End };
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Working;
    std::thread thread_;
};

// Channels left open with their threads running, a host thread that read through the library or did not,
// an unload: the library stays loaded, so the threads go on, the host thread ends cleanly, and a second
// load finds the open channels where they were.
class Unload : public testing::TestWithParam<bool> {};

TEST_P(Unload, TheLibraryStaysLoadedOnceUsedAndItsChannelsGoOn) {
    const bool host_reads = GetParam();
    std::uint32_t polled = 0, with_callbacks = 0;
    {
        Api api = Api::load();
        ASSERT_TRUE(api.complete());
        HostThread host([&] {
            const j1939_create_result a = api.create(0, 1, 250000);
            const j1939_create_result b = api.create(1, 1, 250000);
            ASSERT_EQ(a.status, J1939_OK);
            ASSERT_EQ(b.status, J1939_OK);
            polled = a.handle;
            with_callbacks = b.handle;
            ASSERT_EQ(api.open(polled), J1939_OK);
            std::uint8_t buffer[8];
            if (host_reads) {
                EXPECT_EQ(api.read(polled, buffer, sizeof buffer, 1).status, J1939_ERR_TIMEOUT);
            }
            ASSERT_EQ(api.register_callbacks(with_callbacks, nullptr, on_rx, nullptr, nullptr), J1939_OK);
            ASSERT_EQ(api.open(with_callbacks), J1939_OK);
        });
        ASSERT_NE(polled, 0u);
        ASSERT_NE(with_callbacks, 0u);
        api.library.reset();
        host.end();
    }
    Api again = Api::load();
    ASSERT_TRUE(again.complete());
    std::uint8_t buffer[8];
    EXPECT_EQ(again.read(polled, buffer, sizeof buffer, 1).status, J1939_ERR_TIMEOUT);
    EXPECT_EQ(again.close(with_callbacks), J1939_OK);
    EXPECT_EQ(again.destroy(with_callbacks), J1939_OK);
    EXPECT_EQ(again.destroy(polled), J1939_OK);
}

INSTANTIATE_TEST_SUITE_P(HostThread, Unload, testing::Bool(), [](const testing::TestParamInfo<bool>& param) {
    return param.param ? "AfterAReadOnTheHostThread" : "WithoutARead";
});

}  // namespace
