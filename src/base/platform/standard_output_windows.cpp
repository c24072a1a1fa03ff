#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/platform/standard_output.h"

namespace nembra::platform {

// Windows has no broken-pipe signal: a write to a pipe without reader simply fails.
std::optional<std::string> write_standard_output(std::string_view bytes) {
    errno = 0;
    const bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
    if (written) return std::nullopt;
    const int error = errno;
    std::clearerr(stdout);
    return std::generic_category().message(error);
}

}  // namespace nembra::platform
