#pragma once
// Path texts built the same way everywhere: the file layers of the server,
// the workbench and the tool all join a directory and a name through here.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace utils::path {

// `dir` + "/" + `name`, a plain concatenation: nothing is normalised, so a
// `dir` ending in "/" gives "//" (the same file). An empty `dir` gives
// `name` as it is: the current directory, never the root. `name` is not
// checked: callers that take names from outside check them before joining.
std::string join(std::string_view dir, std::string_view name);

}  // namespace utils::path
