// Project scaffolding through the orvctl binary: the files and texts of
// both project types, type selection, package names and reruns.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ctl/tests/run_util.h"

namespace ctl_test {
namespace {

namespace fs = std::filesystem;

// Compared element by element with the folder's listing, so the sorted order counts. Empty folders
// do not appear in it; src/ui is checked in a test of its own.
const std::vector<std::string> kWasmFiles = {
    "build.zig",
    "build.zig.zon",
    "config.yaml",
    "public/index.html",
    "src/api/create_item_handler.zig",
    "src/api/delete_item_handler.zig",
    "src/api/find_all_items_handler.zig",
    "src/api/find_item_by_id_handler.zig",
    "src/api/update_item_handler.zig",
    "src/app.zig",
    "src/dev.zig",
    "src/domain/item.zig",
    "src/qtx/item_list.qtx",
    "tests/domain_test.zig",
    "tests/schema_test.zig",
};

// Here the empty folders hold a .gitkeep, so services and src/ui do show up in the listing.
const std::vector<std::string> kAppFiles = {
    "build.zig",         "build.zig.zon",     "input.css",    "public/index.css",
    "public/index.html", "services/.gitkeep", "src/api/example.zig", "src/main.zig",
    "src/ui/.gitkeep",   "tailwind.config.js",
};

// Runs init and compares every file and the messages with the goldens
// under golden/init/<kind>.
void expectScaffold(const std::vector<std::string>& args, const std::string& kind,
                    const std::vector<std::string>& files) {
  TempDir d;
  RunResult r = runOrvctl(d.path(), args);
  ASSERT_EQ(r.status, 0) << r.err;
  // All messages go to stderr, so stdout must stay empty; the golden named ".out" is compared with
  // stderr.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(compareGolden("init/" + kind + ".out", r.err), "");
  // Comparing the whole list also catches a file that init writes but the list does not name.
  EXPECT_EQ(listFiles(d / "demo"), files);
  for (const std::string& f : files) {
    EXPECT_EQ(compareGolden("init/" + kind + "/" + f, readText(d / "demo/" + f)), "");
  }
}

TEST(Init, ServiceProjectFilesAndTexts) {
  expectScaffold({"init", "demo"}, "wasm", kWasmFiles);
}

TEST(Init, AppProjectFilesAndTexts) {
  expectScaffold({"init", "demo", "--type", "app"}, "app", kAppFiles);
}

TEST(Init, ServiceProjectFolders) {
  TempDir d;
  ASSERT_EQ(runOrvctl(d.path(), {"init", "demo"}).status, 0);
  for (std::string dir : {"src/domain", "src/api", "src/qtx", "src/ui", "public", "tests"}) {
    EXPECT_TRUE(fs::is_directory(d / ("demo/" + dir))) << dir;
  }
  // The listing shows files only, so the folders above are checked one by one, and src/ui must
  // exist yet be empty.
  EXPECT_EQ(listFiles(d / "demo/public"), std::vector<std::string>{"index.html"});
  EXPECT_TRUE(fs::is_empty(d / "demo/src/ui"));
}

// The paths of the tree a closing text shows below its "  NAME/" line,
// folders with a final "/": two spaces more per level, each name up to
// its "<-" comment.
std::vector<std::string> treePaths(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  std::vector<std::string> folders;  // the open folder of each level
  const std::string head = "\n  " + name + "/\n";
  size_t at = text.find(head);
  // An empty result means the heading was not found; the caller's minimum count turns that into a
  // failure.
  if (at == std::string::npos) return out;
  for (at += head.size(); at < text.size();) {
    // If the last line has no newline, find gives npos and min brings it back to the end of the
    // text, which also ends the loop.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) break;  // the blank line after the tree
    // Without a "<-" the length is far too large, and substr then simply takes the rest of the
    // line.
    std::string entry = line.substr(indent, line.find("<-") - indent);
    entry.erase(entry.find_last_not_of(' ') + 1);
    // Entries right below the heading are indented by four: 4 gives level 0, 6 gives level 1, 8
    // gives level 2.
    const size_t level = (indent - 4) / 2;
    // Closes the folders at this level and deeper. After "src/" and "api/", an entry at level 1
    // keeps only "src/". The min lets the list shrink but not grow, as growing would add empty
    // names.
    folders.resize(std::min(folders.size(), level));
    std::string path;
    for (const std::string& f : folders) path += f;
    out.push_back(path + entry);
    // Pushed only after its own path is recorded, so a folder prefixes its children and not
    // itself. The names keep their final "/", which is why joining them needs no separator.
    if (entry.ends_with('/')) folders.push_back(entry);
  }
  return out;
}

// Every file and folder the closing text shows is there, for either type.
TEST(Init, ClosingTreeShowsOnlyWhatWasWritten) {
  const std::vector<std::vector<std::string>> runs = {
      {"init", "demo"}, {"init", "demo", "--type", "wasm"}, {"init", "demo", "--type", "app"}};
  for (const auto& args : runs) {
    TempDir d;
    RunResult r = runOrvctl(d.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> shown = treePaths(r.err, "demo");
    // Without a minimum, a tree that was not found would leave the loop below nothing to check and
    // the test would pass.
    EXPECT_GE(shown.size(), 10u) << r.err;
    for (const std::string& p : shown) {
      const std::string path = d / ("demo/" + p);
      EXPECT_TRUE(p.ends_with('/') ? fs::is_directory(path) : fs::is_regular_file(path))
          << args.back() << ": " << p << " is shown but not written";
    }
  }
}

TEST(Init, TypeSelection) {
  struct Case {
    std::vector<std::string> args;
    std::string folder;
    bool app;
  };
  // A --type that has no value, is in the wrong case or names wasm gives a service project without
  // an error, and the first --type wins over a second. The word after init is taken as the folder
  // whatever it is, so in the last case "--type" becomes the folder and "app" selects nothing.
  const std::vector<Case> cases = {
      {{"init", "demo", "--type"}, "demo", false},
      {{"init", "demo", "--type", "APP"}, "demo", false},
      {{"init", "demo", "--type", "wasm"}, "demo", false},
      {{"init", "demo", "--type", "app", "--type", "wasm"}, "demo", true},
      {{"init", "demo", "extra", "--type", "app"}, "demo", true},
      {{"init", "--type", "app"}, "--type", false},
  };
  for (const Case& c : cases) {
    TempDir d;
    RunResult r = runOrvctl(d.path(), c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each kind is told by a file that only it writes: tailwind.config.js for an app, config.yaml
    // for a service.
    EXPECT_EQ(exists(d / (c.folder + "/tailwind.config.js")), c.app) << c.args.back();
    EXPECT_EQ(exists(d / (c.folder + "/config.yaml")), !c.app) << c.args.back();
  }
}

TEST(Init, PackageNameIsLastPathPart) {
  TempDir d;
  RunResult r = runOrvctl(d.path(), {"init", "apps/demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readText(d / "apps/demo/config.yaml").starts_with("name: demo\n"));
  EXPECT_TRUE(readText(d / "apps/demo/build.zig.zon").starts_with(".{\n    .name = .@\"demo\",\n"));
  std::string build = readText(d / "apps/demo/build.zig");
  EXPECT_NE(build.find("\"demo\""), std::string::npos);
  EXPECT_NE(build.find("\"demo-dev\""), std::string::npos);
  // The closing text shows the path as it was typed, while the files above use only its last part,
  // "demo".
  EXPECT_NE(r.err.find("\nCreated project: apps/demo (lang: zig)\n\n  apps/demo/\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("  cd apps/demo\n"), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("zig-out/wasm/demo.wasm\norvctl: created Zig WASM project \"demo\"\n"));

  // A name ending in "/" gives an empty package name, inserted as such.
  r = runOrvctl(d.path(), {"init", "x/", "--type", "app"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readText(d / "x/build.zig.zon").starts_with(".{\n    .name = .,\n"));
  EXPECT_NE(readText(d / "x/build.zig").find(".name = \"\","), std::string::npos);
}

TEST(Init, RerunOverwritesScaffoldAndKeepsOtherFiles) {
  TempDir d;
  ASSERT_EQ(runOrvctl(d.path(), {"init", "demo"}).status, 0);
  // Kept before the edit, so the rerun is compared with what the first run wrote.
  std::string original = readText(d / "demo/src/app.zig");
  writeText(d / "demo/src/app.zig", "edited\n");
  // A name outside the scaffold's own list, so the rerun has no reason to touch it.
  writeText(d / "demo/src/mine.zig", "mine\n");
  ASSERT_EQ(runOrvctl(d.path(), {"init", "demo"}).status, 0);
  EXPECT_EQ(readText(d / "demo/src/app.zig"), original);
  EXPECT_EQ(readText(d / "demo/src/mine.zig"), "mine\n");
}

TEST(Init, FailureReportsErrorWithoutClosingText) {
  TempDir d;
  // A regular file stands where the parent folder should be, so the project folder cannot be
  // created below it.
  writeText(d / "file", "x");
  RunResult r = runOrvctl(d.path(), {"init", "file/demo"});
  EXPECT_EQ(r.status, 1);
  // Compares the whole of stderr, which also proves that no closing text follows the error.
  EXPECT_EQ(r.err, "error: NotDir\n");
}

TEST(Init, TemplateCompilesWithoutErrors) {
  TempDir d;
  ASSERT_EQ(runOrvctl(d.path(), {"init", "demo"}).status, 0);
  RunResult r = runOrvctl(d / "demo", {"src/qtx/", "src/ui/"});
  ASSERT_EQ(r.status, 0);
  // The folders were given with a final "/" and are joined with another, so the double slash
  // belongs to the expected text. The three escaped bytes are the UTF-8 arrow.
  EXPECT_EQ(r.err, "orvctl: src/qtx//item_list.qtx \xE2\x86\x92 src/ui//item_list.zig\n");
  std::string ui = readText(d / "demo/src/ui/item_list.zig");
  EXPECT_NE(ui.find("    for (self.items) |item| {\n"), std::string::npos);
  EXPECT_NE(ui.find("    try appendValue(out, allocator, item.price);\n"), std::string::npos);
  // The build scripts clean the generated folder before compiling again.
  r = runOrvctl(d / "demo", {"clean", "src/ui/"});
  // The generated file is named by the folder as given, so the double slash appears here as well.
  EXPECT_EQ(r.err, "orvctl clean: removed src/ui//item_list.zig\n");
}

}  // namespace
}  // namespace ctl_test
