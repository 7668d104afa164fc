#pragma once
// Path texts built the same way everywhere: the file layers of the server,
// the workbench and the tool all join a directory and a name through here.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace utils::path {

// `dir` + "/" + `name`, a plain concatenation: nothing is normalised, so a
// `dir` ending in "/" gives "//" (the same file). An empty `dir` gives
// `name` as it is: the current directory, never the root. `name` is not
// checked: callers that take names from outside check them before joining.
std::string join(std::string_view dir, std::string_view name);

// Fails with UnsafePath when `path` holds a NUL byte: the system calls would
// take the text only up to it, so a checked "x.yaml\0.log" would open
// "x.yaml". Every place that hands a request's text to the file system
// calls it, whatever checks ran before.
[[nodiscard]] Result<void> checkNoNul(std::string_view path);

// `path` as the kernel resolves it now (absolute, every link followed, no
// "." or ".." left); nullopt when it cannot be resolved (missing, a loop,
// no search right) or holds a NUL byte.
std::optional<std::string> realPath(std::string_view path);

}  // namespace utils::path
