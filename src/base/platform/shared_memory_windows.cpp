/*
 * Gives the shared memory interface a named, page-file-backed file mapping. The first creator
 * writes the data size into the header, and each later opener compares its own size with it,
 * refusing a mismatch. There is no attach count: detach only unmaps the view and closes the
 * handle, and the system removes the mapping once its last handle is closed. monotonic_now turns
 * the performance counter into seconds and nanoseconds.
 */
#include <windows.h>

#include <cstring>
#include <utility>

#include "base/platform/shared_memory.h"

namespace nembra::platform {
namespace {

// Header bytes 0..7: the data size, written by the creator and compared by every attacher.
constexpr std::size_t kDataSizeOffset = 0;

std::string error_text(const std::string& what) {
    return what + ": error " + std::to_string(::GetLastError());
}

}  // namespace

const SharedTableKind kSharedTableKind = SharedTableKind::Windows;

Result<SharedMemory, std::string> SharedMemory::create_or_attach(const std::string& name,
                                                                 std::size_t data_size) {
    // The 64-bit size is passed as high and low 32-bit halves, e.g. 0x100000010 becomes high 1 and
    // low 0x10.
    const std::uint64_t total = data_size + kHeaderSize;
    HANDLE mapping =
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(total >> 32),
                             static_cast<DWORD>(total), name.c_str());
    if (mapping == nullptr) return fail(error_text("Failed to create file mapping " + name));
    // For an existing name, CreateFileMappingA returns that mapping and sets ERROR_ALREADY_EXISTS,
    // ignoring the size given. The error must be read before any other call changes it.
    const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
    void* view = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(total));
    if (view == nullptr) {
        // An existing mapping smaller than asked for cannot be mapped whole.
        std::string text = error_text("Failed to map view of file " + name);
        ::CloseHandle(mapping);
        return fail(std::move(text));
    }
    auto* bytes = static_cast<std::byte*>(view);
    std::uint64_t stored = data_size;
    if (created) {
        std::memcpy(bytes + kDataSizeOffset, &stored, sizeof stored);
    } else {
        std::memcpy(&stored, bytes + kDataSizeOffset, sizeof stored);
        // The stored size is the only check that an attached mapping has the layout this caller
        // expects.
        if (stored != data_size) {
            ::UnmapViewOfFile(view);
            ::CloseHandle(mapping);
            return fail("File mapping " + name + " holds " + std::to_string(stored) +
                        " bytes of data instead of " + std::to_string(data_size));
        }
    }
    return SharedMemory(name, reinterpret_cast<std::intptr_t>(mapping), bytes, data_size, created);
}

// A handle of 0 and no mapping mark the moved-from object, whose detach then returns at once.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      data_size_(other.data_size_),
      created_(other.created_) {}

SharedMemory::~SharedMemory() {
    detach();
}

std::optional<std::string> SharedMemory::detach() {
    if (mapping_ == nullptr) return std::nullopt;
    std::optional<std::string> failure;
    // The view is unmapped before its handle is closed, and an unmapping failure is reported ahead
    // of a closing failure.
    if (!::UnmapViewOfFile(mapping_)) failure = "Failed to unmap view of file";
    mapping_ = nullptr;
    if (!::CloseHandle(reinterpret_cast<HANDLE>(handle_)) && !failure)
        failure = "Failed to close memory handle";
    handle_ = 0;
    return failure;
}

std::string SharedMemory::location(const std::string& name) {
    return "file mapping " + name;
}

MonotonicTime monotonic_now() {
    LARGE_INTEGER frequency{}, count{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&count);
    const auto ticks_per_second = static_cast<std::uint64_t>(frequency.QuadPart);
    const auto ticks = static_cast<std::uint64_t>(count.QuadPart);
    // Splitting into whole seconds and remainder before multiplying by 1e9 keeps the product
    // within 64 bits. For example, frequency 10000000 and 25000000 ticks give 2 s and 500000000
    // ns.
    return {static_cast<std::int64_t>(ticks / ticks_per_second),
            static_cast<std::uint32_t>((ticks % ticks_per_second) * 1000000000ULL / ticks_per_second)};
}

}  // namespace nembra::platform
