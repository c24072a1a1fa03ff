/*
 * Environment helpers for Windows. set_env writes both the C runtime's table and the process
 * environment block, so getenv and new child processes see the same value.
 */
#include <stdlib.h>
#include <windows.h>

#include "process_env.h"

namespace nembra::test {

void set_env(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
    ::SetEnvironmentVariableA(name.c_str(), value.c_str());
}

std::string get_env(const std::string& name) {
    char buffer[1024];
    DWORD length = ::GetEnvironmentVariableA(name.c_str(), buffer, sizeof buffer);
    // Zero means unset or empty; a value of 1024 bytes or more gets its needed size back, so it
    // too reads as unset.
    if (length == 0 || length >= sizeof buffer) return "";
    return std::string(buffer, length);
}

unsigned long process_id() {
    return ::GetCurrentProcessId();
}

}  // namespace nembra::test
