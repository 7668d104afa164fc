#include "ctl/src/compiler/clean.h"

#include <vector>

#include "ctl/src/main/console.h"
#include "ctl/src/qtx/compiler.h"
#include "lib/utils/path.h"

namespace compiler::clean {

namespace {

// Files are judged by their first bytes only; the marker fits well inside.
constexpr size_t kPeekBytes = 100;

utils::Result<void> cleanTree(const orvctl::Dir& dir, const std::string& path) {
  // The listing is complete before anything is deleted.
  auto lists = dir.listForWalk(".zig");
  if (!lists) return utils::fail(lists.error());
  std::vector<std::string> doomed;
  for (const std::string& name : lists->files) {
    if (isGeneratedFile(dir, name)) doomed.push_back(name);
  }
  for (const std::string& name : doomed) {
    if (dir.deleteFile(name)) {
      orvctl::writeStderr("orvctl clean: removed " + utils::path::join(path, name) + "\n");
    }
  }
  for (const std::string& name : lists->subdirs) {
    auto sub = dir.openSub(name);
    if (!sub) {
      // Removed since the listing: nothing left to clean there.
      if (sub.error() == utils::Error::FileNotFound) continue;
      return utils::fail(sub.error());
    }
    ORV_TRY(cleanTree(*sub, utils::path::join(path, name)));
  }
  return {};
}

}  // namespace

bool isGeneratedFile(const orvctl::Dir& dir, std::string_view name) {
  auto head = dir.readPrefix(name, kPeekBytes);
  return head && head->starts_with(qtx::compiler::kGeneratedMarker);
}

utils::Result<void> cleanDir(const std::string& path) {
  auto dir = orvctl::Dir::open(path);
  if (!dir) {
    if (dir.error() == utils::Error::FileNotFound) return {};
    return utils::fail(dir.error());
  }
  return cleanTree(*dir, path);
}

}  // namespace compiler::clean
