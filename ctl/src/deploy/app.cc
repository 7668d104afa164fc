/*
 * Deploys the app project in the working directory in one pass: configuration and app.yaml first,
 * then login, a release build, creation of the app and upload of the program. With public/
 * present, a recursive walk uploads its files and a restart request follows. A failure in any step
 * up to the program upload ends the run there, so the order decides what a failed run leaves on
 * the workbench.
 */
#include "ctl/src/deploy/app.h"

#include "ctl/src/deploy/app_meta.h"
#include "ctl/src/deploy/build.h"
#include "ctl/src/deploy/client.h"
#include "ctl/src/main/console.h"
#include "ctl/src/main/fs.h"

namespace deploy::app {

namespace {

using orvctl::writeStderr;

// Uploads every regular file below `dir`, depth first in listing order;
// `rel` is the path of `dir` below "public/" ("" at the top).
utils::Result<void> uploadTree(const client::DeployClient& c, const std::string& app,
                               const orvctl::Dir& dir, const std::string& rel, size_t* count) {
  auto entries = dir.list();
  if (!entries) return utils::fail(entries.error());
  for (const orvctl::DirEntry& e : *entries) {
    // No slash is put in front at the top: "site.css" stays as it is there, and becomes
    // "css/site.css" when `rel` is "css".
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.kind == orvctl::EntryKind::directory) {
      auto sub = dir.openSub(e.name);
      if (!sub) return utils::fail(sub.error());
      // The same `count` goes down the recursion, so it ends as the total of the whole tree; a
      // failure below stops the siblings too.
      ORV_TRY(uploadTree(c, app, *sub, path, count));
      continue;
    }
    if (e.kind != orvctl::EntryKind::file) continue;
    auto bytes = dir.readFile(e.name);
    if (!bytes) {
      writeStderr("  Warning: could not read public/" + path + ": error." +
                  std::string(utils::errorName(bytes.error())) + "\n");
      // An unreadable file costs only a warning and is not counted, whereas a folder that cannot
      // be opened or listed ends the deploy.
      continue;
    }
    writeStderr("  Uploading " + path + " (" + std::to_string(bytes->size()) + " bytes)...\n");
    auto reply = c.deployFile(app, path, *bytes);
    // No reply at all passes the client's error on; a reply that refuses the file becomes
    // DeployFailed below.
    if (!reply) return utils::fail(reply.error());
    if (!client::isSuccess(*reply)) {
      writeStderr("Error: upload of public/" + path + " refused: " + client::refusalMessage(*reply) +
                  "\n");
      return utils::fail(utils::Error::DeployFailed);
    }
    ++*count;
  }
  return {};
}

}  // namespace

utils::Result<void> run(const Options& opts) {
  writeStderr(opts.dry_run ? "orvctl deploy --app  [dry-run: no network changes]\n"
                           : "orvctl deploy --app\n");
  auto cfg = config::resolve(opts.overrides);
  if (!cfg) return utils::fail(cfg.error());
  auto meta = app_meta::loadFromCwd();
  if (!meta) {
    if (meta.error() == utils::Error::NoAppYaml) {
      // The scaffolding writes none: the file is the developer's.
      writeStderr("Create one at the project root naming the app on the workbench, e.g.:\n"
                  "  name: shop\n"
                  "  description: My shop\n");
    }
    return utils::fail(meta.error());
  }
  const std::string& name = meta->name;
  client::DeployClient c(cfg->server, opts.dry_run);

  // Logging in before the build means a refused login does not cost a full compile.
  ORV_TRY(client::logIn(c, *cfg, true));

  // The app is made on the workbench only once there is a program to put
  // in it: a build that fails leaves nothing behind there.
  writeStderr("  Building (zig build)...\n");
  ORV_TRY(build::runZig({"build", "-Doptimize=ReleaseFast"}, "", "Error: Failed to run zig build\n"));

  // The built program must bear the app's name from app.yaml: "shop" is looked up as
  // "zig-out/bin/shop".
  const std::string program_path = "zig-out/bin/" + name;
  auto program = orvctl::readWholeFile(program_path);
  if (!program) {
    writeStderr("Error: Binary not found at " + program_path + "\n");
    return utils::fail(utils::Error::NoBinary);
  }

  ORV_TRY(client::ensureAppExists(c, *meta));
  // Whole kilobytes, rounded down: 1536 bytes print as 1 KB, and anything under 1024 as 0 KB.
  writeStderr("  Uploading binary (" + std::to_string(program->size() / 1024) + " KB)...\n");
  ORV_TRY(c.deployBinary(name, *program));

  auto pub = orvctl::Dir::open("public");
  if (!pub) {
    writeStderr("  No public/ directory, skipping static files\n");
    writeStderr("Done! App '" + name + "' deployed.\n");
    return {};
  }
  size_t count = 0;
  ORV_TRY(uploadTree(c, name, *pub, "", &count));

  writeStderr("  Starting shell app...\n");
  const std::string files = " (" + std::to_string(count) + " static files)\n";
  auto restarted = c.appLifecycle(name, "restart");
  // The upload is complete by now, so a restart request that gets no reply is only a warning and
  // the run succeeds; a reply that refuses the restart fails it.
  if (!restarted) {
    writeStderr("  Warning: could not start shell app (lifecycle endpoint not available)\n");
    writeStderr("Done! App '" + name + "' deployed to " + cfg->server + files);
    return {};
  }
  if (!client::isSuccess(*restarted)) {
    writeStderr("Error: app '" + name + "' was deployed but did not start: " +
                client::refusalMessage(*restarted) + "\n");
    return utils::fail(utils::Error::DeployFailed);
  }
  writeStderr("Done! App '" + name + "' deployed and started on " + cfg->server + files);
  return {};
}

}  // namespace deploy::app
