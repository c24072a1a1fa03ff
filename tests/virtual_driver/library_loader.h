#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vd_test {

// The names among `names` that the library at `path` does not export; nothing when it cannot be loaded.
std::optional<std::vector<std::string>> missing_exports(const std::string& path,
                                                        const std::vector<std::string>& names);

// The folder that holds the running executable, with a trailing separator.
std::string executable_folder();

}  // namespace vd_test
