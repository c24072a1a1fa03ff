#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal_types/engine_error.h"
#include "shared_data/shared_data_guard.h"
#include "shared_data/shared_data_impl.h"
#include "shared_data/shared_lock.h"
#include "shared_data/table_layout.h"

namespace nembra {

// The one shared segment of a process that holds the address-claim table all processes on the machine
// share, the lock that guards it, and the machine-wide counter of channel handles.
class SharedDataManager {
  public:
    // The variable that names the segment, and the name used when it is unset or empty.
    static constexpr const char* kNameVariable = "NEMBRA_SHARED_TABLE";
    static constexpr const char* kDefaultName = "NEMBRA_SHARED_AC_TABLE";

    // The segment name: NEMBRA_SHARED_TABLE, else the default. Nothing, logged at error, when the variable
    // holds a name that cannot name a segment and its locks (other than letters, digits, '_', '-' and '.',
    // a leading '.', or longer than 200 characters).
    static std::optional<std::string> table_name();

    // Attaches to the table `name` (creating it with a counter of 1 and empty records when this process is
    // the first), holding the table lock "<name>_LOCK" for the whole call. Null, with the reason logged at
    // error, when a lock cannot be opened or taken or the segment cannot be created or attached (for
    // instance because one of another size exists); nothing is changed then.
    static std::unique_ptr<SharedDataManager> allocate(const std::string& name);
    // The same for table_name().
    static std::unique_ptr<SharedDataManager> allocate();

    SharedDataManager(const SharedDataManager&) = delete;
    SharedDataManager& operator=(const SharedDataManager&) = delete;
    // Closes the table lock and detaches from the segment (the last process out removes it).
    ~SharedDataManager() = default;

    // The next handle of the machine-wide counter: 1, 2, 3 ... unique across every process attached to the
    // segment while it exists, never 0. Fails when the table lock cannot be taken.
    EngineResult<std::uint32_t> get_next_handle();

    // The table under its lock, for reading and changing the records. Fails when the lock cannot be taken.
    EngineResult<SharedDataGuard> lock();

    // True when this process created the segment.
    bool created() const { return data_->created(); }
    const std::string& name() const { return data_->name(); }
    // Where the table's segment, locks and liveness marks are, for the log.
    std::string location() const;

  private:
    SharedDataManager(std::unique_ptr<SharedLockImpl> table_lock, std::unique_ptr<SharedDataImpl> data)
        : table_lock_(std::move(table_lock)), data_(std::move(data)) {}

    // Declared first, destroyed last: the segment is detached before the lock closes.
    std::unique_ptr<SharedLockImpl> table_lock_;
    std::unique_ptr<SharedDataImpl> data_;
};

// The table layout of this system.
const TableLayout& shared_table_layout();

// The name of the lock that guards the table `name`.
std::string table_lock_name(const std::string& name);

}  // namespace nembra
