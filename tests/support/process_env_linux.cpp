/*
 * Environment helpers for POSIX: set_env overwrites through setenv, get_env maps an unset variable
 * to an empty string, and process_id returns getpid's value.
 */
#include <stdlib.h>
#include <unistd.h>

#include "process_env.h"

namespace nembra::test {

void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::string get_env(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    return value ? value : "";
}

unsigned long process_id() {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace nembra::test
