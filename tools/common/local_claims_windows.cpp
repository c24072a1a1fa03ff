/*
 * Reads the Windows claim table. It opens the named file mapping read-only, copies header and
 * records while holding the table's named mutex, and checks the data size stored in the header. It
 * then parses the records and marks each claim alive when its named event exists. pid and process
 * stay empty here.
 */
#include <windows.h>

#include <cstring>

#include "local_claims.h"

namespace nembra::tools {

LocalTable read_local_table(const std::string& name) {
    LocalTable table;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    // Every failure to open counts as "not found", with no problem text.
    if (mapping == nullptr) return table;  // no process uses the table
    table.found = true;
    const std::size_t size = kClaimTableHeader + kWindowsClaimTable.data_size;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    if (view == nullptr) {
        CloseHandle(mapping);
        table.problem = "cannot map the table";
        return table;
    }
    std::uint8_t copy[kClaimTableHeader + kWindowsClaimTable.data_size];
    // The table's mutex keeps writers out while the records are copied.
    HANDLE lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (name + "_LOCK").c_str());
    // The wait lasts at most five seconds. On timeout, or when the mutex cannot be opened, the
    // copy is taken without the lock.
    const DWORD waited = lock != nullptr ? WaitForSingleObject(lock, 5000) : WAIT_FAILED;
    // WAIT_ABANDONED still gives ownership, so the mutex is released in that case too.
    const bool locked = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    std::memcpy(copy, view, size);
    if (locked) ReleaseMutex(lock);
    if (lock != nullptr) CloseHandle(lock);
    UnmapViewOfFile(view);
    CloseHandle(mapping);

    // The mapping's size is not known here, so the first eight header bytes, read as
    // little-endian, must equal 648 before any record is trusted.
    std::uint64_t data_size = 0;
    std::memcpy(&data_size, copy, sizeof data_size);
    if (data_size != kWindowsClaimTable.data_size) {
        table.problem = "the table has another size than this tool reads";
        return table;
    }
    table.claims = parse_claim_table(kWindowsClaimTable, copy + kClaimTableHeader);
    for (LocalClaim& claim : table.claims) {
        // A liveness mark is a named event that exists while its holder runs.
        HANDLE mark =
            OpenEventA(SYNCHRONIZE, FALSE, (name + "_CLIENT_" + std::to_string(claim.client)).c_str());
        claim.alive = mark != nullptr;
        if (mark != nullptr) CloseHandle(mark);
    }
    return table;
}

}  // namespace nembra::tools
