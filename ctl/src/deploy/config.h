#pragma once
// Workbench connection settings given on the command line.

#include <optional>
#include <string_view>

namespace deploy::config {

// Values from "--server", "--uid", "--key" and "--profile"; each absent
// unless its flag was given. Views into the argument list.
struct Overrides {
  std::optional<std::string_view> server;
  std::optional<std::string_view> uid;
  std::optional<std::string_view> key;
  std::optional<std::string_view> profile;
};

}  // namespace deploy::config
