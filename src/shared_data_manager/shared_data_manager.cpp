/*
 * Finds, creates and locks the shared address-claim table that every process on the machine uses.
 * allocate opens the named table lock and takes it before it creates or attaches the segment. A
 * segment this process created is filled with empty records and a handle counter of 1 while that
 * lock is still held, so no other process can see it half set up. lock() and get_next_handle()
 * take the same lock for each access. table_name() reads the name from the environment and refuses
 * any name that could not name the segment and its locks.
 */
#include "shared_data_manager/shared_data_manager.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/log_targets.h"
#include "shared_data/shared_record.h"
#include "shared_data_manager/shared_claim_table.h"

namespace nembra {
namespace {

constexpr std::size_t kMaxNameLength = 200;

bool valid_name(const std::string& name) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    };
    // Empty names, names longer than 200 characters and names with a leading '.' are refused, for
    // example ".table". A name such as "my.table-1" passes.
    return !name.empty() && name.size() <= kMaxNameLength && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), allowed);
}

}  // namespace

const TableLayout& shared_table_layout() {
    return platform::kSharedTableKind == platform::SharedTableKind::Windows ? kWindowsTableLayout
                                                                            : kLinuxTableLayout;
}

std::string table_lock_name(const std::string& name) {
    return name + "_LOCK";
}

std::optional<std::string> SharedDataManager::table_name() {
    const char* value = std::getenv(kNameVariable);
    // An unset or empty variable gives the default name, which is not checked.
    if (value == nullptr || *value == '\0') return std::string(kDefaultName);
    std::string name(value);
    if (!valid_name(name)) {
        NEMBRA_LOG_ERROR(kSharedDataLogTarget, kNameVariable, " does not name a shared table: \"", name,
                         "\"");
        return std::nullopt;
    }
    return name;
}

std::unique_ptr<SharedDataManager> SharedDataManager::allocate() {
    const auto name = table_name();
    if (!name) return nullptr;
    return allocate(*name);
}

std::unique_ptr<SharedDataManager> SharedDataManager::allocate(const std::string& name) {
    const TableLayout& layout = shared_table_layout();
    auto table_lock = SharedLockImpl::open(table_lock_name(name));
    if (!table_lock) return nullptr;
    // The creation lock is taken inside the table lock, never the other way round.
    auto held = SharedLockGuard::take(*table_lock);
    if (!held) return nullptr;
    auto data = SharedDataImpl::create(name, layout.data_size());
    if (!data) {
        NEMBRA_LOG_ERROR(kSharedDataLogTarget, "Failed to attach to the shared table ", name);
        return nullptr;
    }
    if (data->created()) {
        // The guard takes over the held lock, so the lock is released when this block ends.
        // Otherwise it is released when `held` goes out of scope on return.
        SharedDataGuard table(std::move(*held), data->data(), layout);
        table.set_next_handle(1);
        // Emptying every record leaves no entry in use for the claim table to read as a claim.
        for (std::size_t index = 0; index < table.size(); ++index) table.write(index, empty_record());
    }
    return std::unique_ptr<SharedDataManager>(new SharedDataManager(std::move(table_lock), std::move(data)));
}

std::string SharedDataManager::location() const {
    const std::string& table = name();
    const std::string folder = platform::NamedLock::directory();
    const std::string locks = table_lock_name(table) + ", " + creation_lock_name(table) + " and " +
                              client_token_prefix(table) + "<handle>";
    return "segment " + platform::SharedMemory::location(table) +
           (folder.empty() ? ", named locks " + locks : ", lock files " + locks + " in " + folder);
}

EngineResult<SharedDataGuard> SharedDataManager::lock() {
    auto held = SharedLockGuard::take(*table_lock_);
    if (!held) return engine_error("Failed to lock the shared table", kErrFailed);
    return SharedDataGuard(std::move(*held), data_->data(), shared_table_layout());
}

EngineResult<std::uint32_t> SharedDataManager::get_next_handle() {
    auto table = lock();
    if (!table) return fail(std::move(table).error());
    std::uint32_t handle = table.value().next_handle();
    // After 2^32 handles the counter wraps; 0 is never a handle.
    if (handle == 0) handle = 1;
    table.value().set_next_handle(handle + 1);
    return handle;
}

}  // namespace nembra
