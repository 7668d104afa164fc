#include "ctl/src/compiler/clean.h"

#include <vector>

#include "ctl/src/main/console.h"
#include "ctl/src/qtx/compiler.h"

namespace compiler::clean {

namespace {

// Files are judged by their first bytes only; the marker fits well inside.
constexpr size_t kPeekBytes = 100;

utils::Result<void> cleanTree(const orvctl::Dir& dir, const std::string& path) {
  auto entries = dir.list();
  if (!entries) return utils::fail(entries.error());
  std::vector<std::string> subdirs;
  std::vector<std::string> doomed;
  for (const orvctl::DirEntry& e : *entries) {
    if (e.kind == orvctl::EntryKind::directory) {
      subdirs.push_back(e.name);
    } else if (e.kind == orvctl::EntryKind::file && e.name.ends_with(".zig") &&
               isGeneratedFile(dir, e.name)) {
      doomed.push_back(e.name);
    }
  }
  for (const std::string& name : doomed) {
    if (dir.deleteFile(name)) {
      orvctl::writeStderr("orvctl clean: removed " + orvctl::joinPath(path, name) + "\n");
    }
  }
  for (const std::string& name : subdirs) {
    auto sub = dir.openSub(name);
    if (!sub) {
      // Removed since the listing: nothing left to clean there.
      if (sub.error() == utils::Error::FileNotFound) continue;
      return utils::fail(sub.error());
    }
    ORV_TRY(cleanTree(*sub, orvctl::joinPath(path, name)));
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
