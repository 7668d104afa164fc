#pragma once
// Shared steps of project scaffolding: package name, folder creation, file
// writing and the service configuration text.

#include <initializer_list>
#include <string>
#include <utility>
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

// The service's database-server configuration ("config.yaml") for `pkg`:
// its name line, then a body that is the same for every package.
std::string serviceManifest(std::string_view pkg);

// The pieces joined into one string.
std::string concat(std::initializer_list<std::string_view> parts);

// The package manifest "build.zig.zon": `name_literal` is the package
// name as an enumeration literal, `dependencies` the path dependencies
// (name, path) in order.
std::string packageManifest(
    std::string_view name_literal,
    std::initializer_list<std::pair<std::string_view, std::string_view>> dependencies);

// The start of both build scripts: the standard options and the bramb
// dependency with its module.
inline constexpr std::string_view kBuildPrelude = R"TXT(const std = @import("std");

pub fn build(b: *std.Build) void {
    const target = b.standardTargetOptions(.{});
    const optimize = b.standardOptimizeOption(.{});

    const bramb_dep = b.dependency("bramb", .{
        .target = target,
        .optimize = optimize,
    });
    const bramb_mod = bramb_dep.module("bramb");
)TXT";

// The preprocessing steps of both build scripts: clean the generated
// folder, then compile the templates into it.
inline constexpr std::string_view kBuildPreprocess = R"TXT(
    // Compile the qtx templates before every build; orvctl is expected on PATH.
    const clean_ui = b.addSystemCommand(&.{ "orvctl", "clean", "src/ui/" });
    const preprocess = b.addSystemCommand(&.{ "orvctl", "src/qtx/", "src/ui/" });
    preprocess.step.dependOn(&clean_ui.step);
)TXT";

// One file of a scaffold: its path and its text.
struct FileText {
  std::string_view path;
  std::string text;
};

}  // namespace init::common
