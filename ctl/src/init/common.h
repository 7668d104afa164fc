#pragma once
// Shared steps of project scaffolding: package name, folder creation, file
// writing and the service configuration text.

#include <initializer_list>
#include <string>
#include <string_view>

#include "ctl/src/main/fs.h"
#include "lib/utils/error.h"

namespace init::common {

// The part of `project_name` after its last "/" (all of it without one).
// A view into `project_name`.
std::string_view pkgName(std::string_view project_name);

// Creates the project folder of a service project (with missing parents;
// existing folders accepted) and its subfolders "src/domain", "src/api",
// "src/qtx", "src/ui", "public", "tests"; returns the open folder.
utils::Result<orvctl::Dir> createProjectDirs(const std::string& project_name);

// The same for an app project: "src/api", "src/qtx", "src/ui", "public",
// "services".
utils::Result<orvctl::Dir> createShellDirs(const std::string& project_name);

// Creates or truncates `rel` below `project` (mode 0666 before the umask)
// and writes all of `bytes`.
utils::Result<void> writeFile(const orvctl::Dir& project, std::string_view rel,
                              std::string_view bytes);

// The service's database-server configuration ("config.yaml") for `pkg`:
// its name line, then a body that is the same for every package.
std::string serviceManifest(std::string_view pkg);

// The pieces joined into one string.
std::string concat(std::initializer_list<std::string_view> parts);

// One file of a scaffold: its path and its text.
struct FileText {
  std::string_view path;
  std::string text;
};

}  // namespace init::common
