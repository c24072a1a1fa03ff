#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/platform/dynamic_library.h"
#include "base/result.h"
#include "can/trelix_error.h"
#include "driver_abi/driver_api.h"
#include "driver_abi/driver_library.h"
#include "driver_abi/frame_data.h"

namespace nembra::trelix {

// Where the driver library is looked for (the file names, and the variable that names one file instead).
using driver_abi::kDriverFileNames;
using driver_abi::kDriverLibraryVariable;

// The driver's functions, looked up by name in the driver library opened at run time. The table in the
// process's slot (loaded_driver()) owns the driver session (is_copy false): destroying it calls
// canUnloadLibrary. Channels hold copies (is_copy true) that only keep the library mapped.
class TrelixDll {
  public:
    // Opens the driver library (the file named by kDriverLibraryVariable, else the first of kDriverFileNames
    // found beside this code or on the system's search path), looks up every function and calls
    // canInitializeLibrary once.
    static Result<TrelixDll, TrelixError> load();

    TrelixDll(TrelixDll&& other) noexcept;
    // Assigning over an owning table would have to unload it first; nothing needs that.
    TrelixDll& operator=(TrelixDll&& other) = delete;
    TrelixDll(const TrelixDll&) = delete;
    TrelixDll& operator=(const TrelixDll&) = delete;
    ~TrelixDll();

    // A copy sharing the library handle, with is_copy true.
    TrelixDll copy() const;

    std::shared_ptr<platform::DynamicLibrary> library;
#define TRELIX_POINTER(result, name, parameters) name##_t name = nullptr;
    TRELIX_DRIVER_FUNCTIONS(TRELIX_POINTER)
#undef TRELIX_POINTER
    bool is_copy = false;

  private:
    TrelixDll() = default;
};

// The process-wide driver table: empty until the driver is loaded, then kept for the life of the process.
struct TrelixSlot {
    std::mutex mutex;
    std::optional<TrelixDll> dll;
};

// The process-wide slot, created on first use and never destroyed (the driver stays loaded while the
// process runs, and no unload runs during process exit).
TrelixSlot& loaded_driver();

// Loads the driver into the process's slot unless it is there already. A failed load leaves the slot empty,
// so the next call tries again.
Result<void, TrelixError> initialize_library();

// The driver's text for `status`; "Unknown error!" when the driver has none. Never fails.
std::string get_error_text(const TrelixDll& dll, std::int32_t status);

// An error carrying `status` and the driver's text for it.
TrelixError driver_error(const TrelixDll& dll, std::int32_t status);

// canIoCtl with a 32-bit value.
Result<void, TrelixError> set_io_ctl_u32(const TrelixDll& dll, std::int32_t handle, std::uint32_t code,
                                         std::uint32_t value);

// One frame read from a handle.
struct ReceivedFrame {
    std::uint32_t id = 0;
    FrameData data;
    std::uint32_t flags = 0;
    std::uint64_t timestamp = 0;
};

// Waits at most `timeout_ms` for one frame on `handle`. Nothing when none arrived in time. A frame the
// driver reports as longer than the 64-byte buffer is logged and dropped (nothing).
Result<std::optional<ReceivedFrame>, TrelixError> read_wait(const TrelixDll& dll, std::int32_t handle,
                                                            std::uint32_t timeout_ms);
// As read_wait, into `frame`: true when a frame was read, false when none was (`frame` is then unchanged).
// For a loop that reads many frames, without copying each one on its way out.
Result<bool, TrelixError> read_wait_into(const TrelixDll& dll, std::int32_t handle, std::uint32_t timeout_ms,
                                         ReceivedFrame& frame);

// Channel data items of a CAN channel (loads the driver first if needed).
Result<std::uint32_t, TrelixError> get_channel_data_u32(std::int32_t channel, std::int32_t item);
Result<std::uint64_t, TrelixError> get_channel_data_u64(std::int32_t channel, std::int32_t item);

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string decode_utf8_lossy(std::span<const char> bytes);

}  // namespace nembra::trelix
