/*
 * Lays out a small project on disk with a scripted replacement for the build tool, then runs the
 * orvctl binary inside it. The constructor fills a scratch directory, and run() points the child's
 * HOME and default PATH back into it, so the script written here is found before an installed zig.
 * The run itself is handed to runOrvctlEnv().
 */
#include "ctl/tests/project_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace ctl_test {

void writeStandInZig(const std::string& dir) {
  // Under set -e a false test left of && does not end the script, so the log variable may stay
  // unset. The padding is 1100 zeros, which alone exceeds 1024 bytes.
  const std::string script = R"(#!/bin/sh
set -e
[ -n "$ZIG_STANDIN_LOG" ] && echo "$PWD $*" >> "$ZIG_STANDIN_LOG"
case "$ZIG_STANDIN" in
  fail) echo "src/main.zig:1:1: error: stand-in build failure" >&2; exit 2 ;;
  signal) kill -KILL $$ ;;
esac
name=$(basename "$PWD")
if [ "$2" = "-Doptimize=ReleaseFast" ]; then
  mkdir -p zig-out/bin
  printf '#!/bin/sh\nexec sleep 600\n' > "zig-out/bin/$name"
  chmod +x "zig-out/bin/$name"
else
  mkdir -p zig-out/wasm
  cat > zig-out/module.wat <<'WAT'
(module
  (memory (export "memory") 1)
  (func (export "init") (result i32) i32.const 0)
  (func (export "process") (param i32 i32) (result i32) i32.const 0)
  (data (i32.const 1024) "PADDING"))
WAT
  # A real module is far above the server's 1 KiB floor; so is this one.
  pad=$(printf '%01100d' 0)
  sed -i "s/PADDING/$pad/" zig-out/module.wat
  wat2wasm zig-out/module.wat -o "zig-out/wasm/$name.wasm"
fi
)";
  writeText(dir + "/zig", script);
  ::chmod((dir + "/zig").c_str(), 0755);
}

Project::Project() : dir_(tmp_ / "shop") {
  std::filesystem::create_directories(home());
  writeStandInZig(binDir());
  writeText(path("app.yaml"), "name: shop\ndescription: My shop\n");
  writeText(path("services/api/config.yaml"), "name: api\n# note: a&b=c+d%\r\nport: 0\n");
  writeText(path("services/web/config.yaml"), "name: web\n");
  std::filesystem::create_directories(path("services/.cache"));
  writeText(path("services/notes.txt"), "not a service\n");
  // The target is relative to the link's own folder, so it resolves to services/api.
  std::filesystem::create_directory_symlink("api", path("services/link"));
}

RunResult Project::run(const std::vector<std::string>& args, std::vector<std::string> env,
                       const std::string& stdin_text, const std::string& cwd) const {
  RunEnv e;
  e.env = std::move(env);
  e.env.push_back("HOME=" + home());
  bool has_path = false;
  for (const auto& v : e.env) has_path = has_path || v.starts_with("PATH=");
  if (!has_path) e.env.push_back("PATH=" + binDir() + ":/usr/bin:/bin");
  e.stdin_text = stdin_text;
  return runOrvctlEnv(cwd.empty() ? dir_ : path(cwd), args, e);
}

}  // namespace ctl_test
