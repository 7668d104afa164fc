/*
 * Compiles qtx sources either singly, with the code printed, or as a whole tree written to a
 * mirrored directory. The command entry sorts its words into paths and an optional target, refuses
 * a target that contradicts the input, and then takes one of the two routes. The tree route opens
 * both roots, notes the identity of the output root and recurses, handing each source to the same
 * per-file step that watch mode uses. Both routes meet in transformSource, where compile errors
 * are reported but do not count as failure, so code is still printed or written.
 */
#include "ctl/src/compiler/transform.h"

#include <cstdlib>

#include "ctl/src/main/console.h"
#include "lib/utils/path.h"

namespace compiler::transform {

using qtx::compiler::Target;

namespace {

// Recursive step of transformDir over directories already open;
// `out_root` is the identity of the output root, skipped when the walk
// meets it inside the input tree.
utils::Result<void> transformTree(const orvctl::Dir& in_dir, const std::string& in_path,
                                  const orvctl::Dir& out_dir, const std::string& out_path,
                                  const orvctl::FileId& out_root) {
  auto lists = in_dir.listForWalk(".qtx");
  if (!lists) return utils::fail(lists.error());
  for (const std::string& name : lists->files) {
    ORV_TRY(transformFile(in_dir, name, out_dir, in_path, out_path));
  }
  for (const std::string& name : lists->subdirs) {
    auto sub = in_dir.openSub(name);
    // Unlike the clean command, a subdirectory that has vanished since the listing ends the walk
    // with an error.
    if (!sub) return utils::fail(sub.error());
    auto id = sub->id();
    if (!id) return utils::fail(id.error());
    // Walking into the output tree would compile into it again and again.
    if (*id == out_root) continue;
    // The mirrored directory is made before anything is known about its contents, so an input
    // directory without sources still gets an empty counterpart.
    std::string sub_out_path = utils::path::join(out_path, name);
    ORV_TRY(orvctl::makePath(sub_out_path));
    auto sub_out = orvctl::Dir::open(sub_out_path);
    if (!sub_out) return utils::fail(sub_out.error());
    ORV_TRY(transformTree(*sub, utils::path::join(in_path, name), *sub_out, sub_out_path,
                          out_root));
  }
  return {};
}

}  // namespace

// The comparison is by exact bytes, so ".QTX" is not recognised. A path shorter than four bytes is
// turned away first, since the subtraction below would wrap around.
std::optional<Target> detectTargetFromExt(std::string_view path) {
  if (path.size() < 4) return std::nullopt;
  std::string_view ext = path.substr(path.size() - 4);
  if (ext == ".qtx") return Target::zig;
  if (ext == ".rsx") return Target::rust;
  if (ext == ".gsx") return Target::go;
  return std::nullopt;
}

std::string_view targetName(Target target) {
  switch (target) {
    case Target::rust:
      return "rust";
    case Target::go:
      return "go";
    case Target::zig:
      break;
  }
  return "zig";
}

std::optional<std::string> targetRefusal(std::optional<Target> option, std::string_view path,
                                         bool tree) {
  if (!option) return std::nullopt;
  const std::string asked = "--target " + std::string(targetName(*option));
  // The path is not consulted for a tree; only the option matters.
  if (tree) {
    // A tree transform compiles the ".qtx" files of the tree, which are Zig
    // sources; compiling them as another language would give nonsense.
    if (*option == Target::zig) return std::nullopt;
    return asked + " does not apply to a tree: a tree transform compiles its .qtx files, "
           "which are Zig sources, to Zig; give a single file without a .qtx, .rsx or .gsx "
           "extension to choose its language";
  }
  // An extension that is unknown leaves the choice to the option, and one that agrees with it is
  // harmless. So "a.txt" with go passes, while "a.rsx" with zig is refused.
  const std::optional<Target> by_extension = detectTargetFromExt(path);
  if (!by_extension || *by_extension == *option) return std::nullopt;
  return asked + " does not apply to " + std::string(path) + ": its extension " +
         std::string(path.substr(path.size() - 4)) + " makes it a " +
         std::string(targetName(*by_extension)) + " source (.qtx: zig, .rsx: rust, .gsx: go); "
         "--target chooses the language of a file without one of these extensions";
}

std::string_view outputExtension(Target target) {
  switch (target) {
    case Target::rust:
      return ".rs";
    case Target::go:
      return ".go";
    case Target::zig:
      break;
  }
  return ".zig";
}

std::string transformSource(std::string_view src, std::string_view src_file, Target target) {
  qtx::compiler::CompileResult r = qtx::compiler::Compiler(src, src_file, target).compile();
  if (r.has_errors) {
    orvctl::writeStderr("orvctl: " + std::string(src_file) + " compiled with errors\n");
  }
  return std::move(r.code);
}

utils::Result<void> transformFile(const orvctl::Dir& in_dir, std::string_view name,
                                  const orvctl::Dir& out_dir, std::string_view in_path,
                                  std::string_view out_path) {
  auto src = in_dir.readFile(name);
  if (!src) return utils::fail(src.error());
  std::string label = utils::path::join(in_path, name);
  Target target = detectTargetFromExt(name).value_or(Target::zig);
  std::string code = transformSource(*src, label, target);
  // Exactly four bytes are cut, so "page.qtx" becomes "page.zig". The name must therefore end in
  // one of the three source extensions; the tree walk and watch mode both pass names taken from a
  // ".qtx" listing.
  std::string out_name(name.substr(0, name.size() - 4));
  out_name += outputExtension(target);
  // Reached even when the compiler reported errors, so the output file then holds whatever code
  // was produced.
  ORV_TRY(out_dir.writeFile(out_name, code));
  orvctl::writeStderr("orvctl: " + label + " \xE2\x86\x92 " + utils::path::join(out_path, out_name) +
                      "\n");
  return {};
}

utils::Result<void> transformDir(const std::string& in_path, const std::string& out_path) {
  // The input is opened first, so a missing input tree fails before any output directory is
  // created.
  auto in_dir = orvctl::Dir::open(in_path);
  if (!in_dir) return utils::fail(in_dir.error());
  ORV_TRY(orvctl::makePath(out_path));
  auto out_dir = orvctl::Dir::open(out_path);
  if (!out_dir) return utils::fail(out_dir.error());
  // The identity can only be taken once the directory exists. Comparing identities rather than
  // path texts recognises the output tree however its path was spelled.
  auto out_root = out_dir->id();
  if (!out_root) return utils::fail(out_root.error());
  return transformTree(*in_dir, in_path, *out_dir, out_path, *out_root);
}

utils::Result<bool> runTransformCommand(const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  std::optional<Target> target_opt;
  for (size_t k = 0; k < args.size(); ++k) {
    // A "--target" that is the last word has no value and falls through to the positionals, where
    // it counts as a path. When the option is repeated, the last one wins.
    if (args[k] == "--target" && k + 1 < args.size()) {
      const std::string& v = args[++k];
      if (v == "zig") {
        target_opt = Target::zig;
      } else if (v == "rust") {
        target_opt = Target::rust;
      } else if (v == "go") {
        target_opt = Target::go;
      } else {
        orvctl::writeStderr("orvctl: unknown target '" + v + "'\n");
        std::exit(1);
      }
      continue;
    }
    positionals.push_back(args[k]);
  }
  if (positionals.size() == 2) {
    // Checked before transformDir, so a refused target leaves no output directory behind.
    if (auto why = targetRefusal(target_opt, positionals[0], /*tree=*/true)) {
      orvctl::writeStderr("orvctl: " + *why + "\n");
      std::exit(1);
    }
    ORV_TRY(transformDir(positionals[0], positionals[1]));
    return true;
  }
  if (positionals.size() != 1) return false;
  const std::string& path = positionals[0];
  if (auto why = targetRefusal(target_opt, path, /*tree=*/false)) {
    orvctl::writeStderr("orvctl: " + *why + "\n");
    std::exit(1);
  }
  auto src = orvctl::readWholeFile(path);
  if (!src) return utils::fail(src.error());
  // The extension decides first, then the option, then Zig. A conflict between the first two
  // cannot get this far, because targetRefusal has already ended the process.
  Target target = detectTargetFromExt(path).value_or(target_opt.value_or(Target::zig));
  orvctl::writeStderr(transformSource(*src, path, target));
  return true;
}

}  // namespace compiler::transform
