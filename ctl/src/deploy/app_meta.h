#pragma once
// The project file "app.yaml": the app's name on the workbench and its
// description. Found at the project root or two levels up, from a
// service folder.

#include <string>

#include "lib/utils/error.h"

namespace deploy::app_meta {

struct AppMeta {
  std::string name;  // never empty
  std::string description;
};

// Reads one app file. Fails with the read error (FileNotFound, ...)
// without a message, or with InvalidYaml after printing why (not YAML,
// wrong shape, no "name").
utils::Result<AppMeta> loadAt(const std::string& path);

// "app.yaml", or "../../app.yaml" when the first does not exist. Fails
// with NoAppYaml after its message when neither exists; every other
// failure of either attempt is returned at once.
utils::Result<AppMeta> loadFromCwd();

}  // namespace deploy::app_meta
