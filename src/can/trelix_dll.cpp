/*
 * Loads the CAN driver library at run time and wraps its calls. load opens the library, looks up
 * each function of TRELIX_DRIVER_FUNCTIONS into a TrelixDll and initializes the driver.
 * initialize_library keeps one such table in the process slot, which is never freed, and the
 * helpers here go through a table or that slot. Driver statuses become TrelixErrors that carry the
 * driver's own text, decoded as lossy UTF-8.
 */
#include "can/trelix_dll.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/log_targets.h"

namespace nembra::trelix {

namespace {

constexpr std::uint32_t kErrorTextSize = 1024;
constexpr std::int32_t kStatusNoMessage = TRELIX_ERR_NOMSG;
// The build stops if the driver function list grows or shrinks.
static_assert(TRELIX_DRIVER_FUNCTION_COUNT == 28);

// Looks `name` up in `library` and stores it as the function type of `out`; false when it is missing.
template <class Function>
bool find(const platform::DynamicLibrary& library, const char* name, Function& out) {
    platform::DynamicLibrary::Symbol symbol = library.symbol(name);
    if (symbol == nullptr) return false;
    out = reinterpret_cast<Function>(symbol);
    return true;
}

void append_replacement_character(std::string& out) {
    out += "\xEF\xBF\xBD";
}

// Opens the driver file `chosen`, the value of kDriverLibraryVariable; null, with a log line that gives the
// loader's reason, when it cannot be opened.
std::shared_ptr<platform::DynamicLibrary> open_chosen_driver(const char* chosen) {
    std::error_code error;
    // absolute reports failure through `error` rather than throwing; its message then becomes the
    // logged reason, and no open is tried.
    const std::filesystem::path path = std::filesystem::absolute(chosen, error);
    std::string reason = error.message();
    std::shared_ptr<platform::DynamicLibrary> library;
    if (!error) library = platform::DynamicLibrary::open_path(path.string(), &reason);
    if (library) {
        NEMBRA_LOG_INFO(kTrelixLogTarget, "CAN driver library ", path.string(), " (from ",
                        kDriverLibraryVariable, ")");
    } else {
        NEMBRA_LOG_ERROR(kTrelixLogTarget, "Cannot load the CAN driver library ", chosen, " named by ",
                         kDriverLibraryVariable, ": ", reason);
    }
    return library;
}

}  // namespace

Result<TrelixDll, TrelixError> TrelixDll::load() {
    std::shared_ptr<platform::DynamicLibrary> library;
    const char* chosen = std::getenv(kDriverLibraryVariable);
    // An unset or empty variable falls back to trying the default file names in order, stopping at
    // the first one that opens.
    if (chosen != nullptr && *chosen != '\0') {
        library = open_chosen_driver(chosen);
    } else {
        for (const char* file_name : kDriverFileNames) {
            library = platform::DynamicLibrary::open(file_name);
            if (library) break;
        }
        if (!library) {
            NEMBRA_LOG_ERROR(kTrelixLogTarget, "No CAN driver library (", kDriverFileNames[0], " or ",
                             kDriverFileNames[1], ") beside the nembra library or on the library path; ",
                             kDriverLibraryVariable, " may name one");
        }
    }
    if (!library) return fail(TrelixError{kStatusLoadFailed, "Failed to load trelix library!"});

    // The library goes into the table only after every lookup succeeds and the driver is
    // initialized, so a failing return destroys a table with no library, and its destructor skips
    // canUnloadLibrary.
    TrelixDll dll;
    const platform::DynamicLibrary& lib = *library;
    // Looked up in list order; the first missing name ends the search.
    bool complete = true;
#define TRELIX_FIND(result, name, parameters) complete = complete && find(lib, #name, dll.name);
    TRELIX_DRIVER_FUNCTIONS(TRELIX_FIND)
#undef TRELIX_FIND
    if (!complete) return fail(TrelixError{kStatusLoadFailed, "Failed to get function!"});

    dll.canInitializeLibrary();
    dll.library = std::move(library);
    return dll;
}

// A moved-from table is left with a null library, so its destructor does not unload the driver a
// second time.
TrelixDll::TrelixDll(TrelixDll&& other) noexcept = default;

TrelixDll::~TrelixDll() {
    // The library handle is released after this, when the members go.
    if (library && !is_copy) canUnloadLibrary();
}

// The copied shared_ptr keeps the library mapped for as long as any copy lives, and is_copy keeps
// the copy's destructor from ending the driver session.
TrelixDll TrelixDll::copy() const {
    TrelixDll out;
    out.library = library;
#define TRELIX_COPY(result, name, parameters) out.name = name;
    TRELIX_DRIVER_FUNCTIONS(TRELIX_COPY)
#undef TRELIX_COPY
    out.is_copy = true;
    return out;
}

TrelixSlot& loaded_driver() {
    // Allocated with new and never deleted, so no destructor runs during static destruction at
    // exit, and with it no canUnloadLibrary.
    static TrelixSlot* slot = new TrelixSlot;
    return *slot;
}

Result<void, TrelixError> initialize_library() {
    TrelixSlot& slot = loaded_driver();
    // The slot mutex is held across the load, so concurrent first calls load the driver only once;
    // later calls return at the check below.
    std::lock_guard lock(slot.mutex);
    if (slot.dll) return {};
    auto loaded = TrelixDll::load();
    if (!loaded) return fail(std::move(loaded).error());
    slot.dll.emplace(std::move(loaded).value());
    return {};
}

std::string get_error_text(const TrelixDll& dll, std::int32_t status) {
    char buffer[kErrorTextSize] = {};
    if (dll.canGetErrorText(status, buffer, kErrorTextSize) != TRELIX_OK) return "Unknown error!";
    // A driver that fills the whole buffer without a NUL gets its text cut at the buffer's end.
    const void* nul = std::memchr(buffer, 0, kErrorTextSize);
    std::size_t length =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : kErrorTextSize;
    // For example, a driver text "Bus off" followed by NULs gives length 7; the decode keeps the
    // result valid UTF-8 whatever bytes the driver wrote.
    return decode_utf8_lossy({buffer, length});
}

TrelixError driver_error(const TrelixDll& dll, std::int32_t status) {
    return TrelixError{status, get_error_text(dll, status)};
}

Result<void, TrelixError> set_io_ctl_u32(const TrelixDll& dll, std::int32_t handle, std::uint32_t code,
                                         std::uint32_t value) {
    // canIoCtl takes a pointer and a size, so the value is passed from a local 32-bit copy with
    // size 4.
    std::uint32_t buffer = value;
    std::int32_t status = dll.canIoCtl(handle, code, &buffer, sizeof buffer);
    if (status != TRELIX_OK) return fail(driver_error(dll, status));
    return {};
}

Result<bool, TrelixError> read_wait_into(const TrelixDll& dll, std::int32_t handle, std::uint32_t timeout_ms,
                                         ReceivedFrame& frame) {
    std::int32_t id = 0;
    std::uint8_t buffer[FrameData::kCapacity];  // only the `length` bytes the driver wrote are used
    std::uint32_t length = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::int32_t status = dll.canReadWait(handle, &id, buffer, &length, &flags, &time, timeout_ms);
    if (status == kStatusNoMessage) return false;
    if (status != TRELIX_OK) return fail(driver_error(dll, status));
    // Checked before anything is stored, so a dropped frame leaves `frame` untouched and reaches
    // the caller as the same false a timeout gives.
    if (length > FrameData::kCapacity) {
        NEMBRA_LOG_ERROR(kTrelixLogTarget, "Dropped CAN frame with id ", static_cast<std::uint32_t>(id),
                         ", flags ", flags, " and time ", time, ": the driver reported ", length,
                         " data bytes, more than the ", FrameData::kCapacity, " that fit");
        return false;
    }
    frame.id = static_cast<std::uint32_t>(id);
    frame.data.assign({buffer, length});
    frame.flags = flags;
    frame.timestamp = time;
    return true;
}

Result<std::optional<ReceivedFrame>, TrelixError> read_wait(const TrelixDll& dll, std::int32_t handle,
                                                            std::uint32_t timeout_ms) {
    ReceivedFrame frame;
    auto read = read_wait_into(dll, handle, timeout_ms, frame);
    if (!read) return fail(std::move(read).error());
    if (!read.value()) return std::optional<ReceivedFrame>{};
    return std::optional<ReceivedFrame>{frame};
}

namespace {

// canGetChannelData into an unsigned integer of the item's size.
template <class Value>
Result<Value, TrelixError> get_channel_data(std::int32_t channel, std::int32_t item) {
    // Checked before the driver is loaded, so a negative item fails without touching the library.
    if (item < 0) return fail(TrelixError{kStatusInvalidParameter, "Invalid channel data item!"});
    if (auto loaded = initialize_library(); !loaded) return fail(std::move(loaded).error());
    TrelixSlot& slot = loaded_driver();
    // initialize_library has released the mutex by now, so it is taken again for the driver call;
    // the slot is never emptied once filled, so *slot.dll holds a table here.
    std::lock_guard lock(slot.mutex);
    const TrelixDll& dll = *slot.dll;
    Value value = 0;
    // The item's size is that of Value: 4 bytes for the u32 form and 8 bytes for the u64 form.
    std::int32_t status = dll.canGetChannelData(channel, item, &value, sizeof value);
    if (status != TRELIX_OK) return fail(driver_error(dll, status));
    return value;
}

}  // namespace

Result<std::uint32_t, TrelixError> get_channel_data_u32(std::int32_t channel, std::int32_t item) {
    return get_channel_data<std::uint32_t>(channel, item);
}

Result<std::uint64_t, TrelixError> get_channel_data_u64(std::int32_t channel, std::int32_t item) {
    return get_channel_data<std::uint64_t>(channel, item);
}

std::string decode_utf8_lossy(std::span<const char> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Well-formed sequences: the number of continuation bytes and the range of the first of them.
        int continuation = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // Leads 0x80–0xC1 and 0xF5–0xFF fall through to the else branch and are replaced one byte
        // each. Leads E0, ED, F0 and F4 narrow the first continuation byte to shut out overlong
        // forms, surrogates and values above U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead == 0xE0) {
            continuation = 2;
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            continuation = 2;
        } else if (lead == 0xED) {
            continuation = 2;
            high = 0x9F;
        } else if (lead == 0xF0) {
            continuation = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            continuation = 3;
        } else if (lead == 0xF4) {
            continuation = 3;
            high = 0x8F;
        } else {
            append_replacement_character(out);
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        int matched = 0;
        // Stops at the first byte out of range or at the end of input; `end` then rests on that
        // byte, which is read again as a new lead.
        for (; matched < continuation && end < bytes.size(); ++matched, ++end) {
            auto byte = static_cast<unsigned char>(bytes[end]);
            if (byte < (matched == 0 ? low : 0x80) || byte > (matched == 0 ? high : 0xBF)) break;
        }
        // For example, E2 82 41 matches one continuation byte of two, so one replacement is
        // appended, i moves to 41, and that byte comes out as 'A'.
        if (matched == continuation) {
            out.append(bytes.data() + i, end - i);
        } else {
            // The valid start of a sequence that breaks off counts as one invalid unit.
            append_replacement_character(out);
        }
        i = end;
    }
    return out;
}

}  // namespace nembra::trelix
