/*
 * Builds one service folder into a WebAssembly module and puts it on the workbench, creating the
 * service or updating the one already there. Login, app.yaml, build, module and configuration are
 * all settled before the app is ensured and the service is sent. A new and an existing service
 * share the last step, the module upload; the existing one first gets its settings through
 * applyConfig. A failed step ends the run, and nothing here takes back what earlier steps did on
 * the workbench.
 */
#include "ctl/src/deploy/service.h"

#include "ctl/src/deploy/app_meta.h"
#include "ctl/src/deploy/build.h"
#include "ctl/src/deploy/client.h"
#include "ctl/src/deploy/service_config.h"
#include "ctl/src/main/console.h"
#include "ctl/src/main/fs.h"

namespace deploy::service::zig {

namespace {

// The workbench keeps the configuration a service was first deployed
// with; a redeploy hands the running server the changed settings, which
// the restart after the module upload then starts with.
utils::Result<void> applyConfig(const client::DeployClient& c, const std::string& service,
                                const std::string& config_text) {
  // Text that does not convert is reported and fails as NoConfig before the settings request is
  // made.
  auto settings = service_config::runtimeSettings(config_text);
  if (!settings) {
    orvctl::writeStderr("Error: services/" + service + "/config.yaml cannot be read as YAML: " +
                        std::string(utils::errorName(settings.error())) + "\n");
    return utils::fail(utils::Error::NoConfig);
  }
  orvctl::writeStderr("  Applying config.yaml to the running service...\n");
  auto reply = c.setServiceConfig(service, *settings);
  if (!reply) return utils::fail(reply.error());
  if (!client::isSuccess(*reply)) {
    orvctl::writeStderr("Error: the workbench did not apply config.yaml: " +
                        client::refusalMessage(*reply) + "\n");
    return utils::fail(utils::Error::DeployFailed);
  }
  return {};
}

}  // namespace

utils::Result<void> run(const std::string& service, const Options& opts) {
  using orvctl::writeStderr;
  writeStderr("orvctl deploy --service " + service +
              (opts.dry_run ? "  [dry-run: no network changes]\n" : "\n"));
  auto cfg = config::resolve(opts.overrides);
  if (!cfg) return utils::fail(cfg.error());
  client::DeployClient c(cfg->server, opts.dry_run);

  // Comes before the build, so a refused login does not cost a build.
  ORV_TRY(client::logIn(c, *cfg, true));
  auto meta = app_meta::loadFromCwd();
  if (!meta) return utils::fail(meta.error());
  const std::string& app = meta->name;

  const std::string folder = "services/" + service;
  writeStderr("  Building WASM in " + folder + "...\n");
  ORV_TRY(build::runZig({"build"}, folder, "Error: Failed to run zig build in " + folder + "\n"));

  // For a service named api this is services/api/zig-out/wasm/api.wasm, so the build must name its
  // module after the folder.
  const std::string module_path = folder + "/zig-out/wasm/" + service + ".wasm";
  auto module = orvctl::readWholeFile(module_path);
  if (!module) {
    writeStderr("Error: WASM file not found at " + module_path + "\n");
    return utils::fail(utils::Error::NoWasm);
  }
  const std::string config_path = folder + "/config.yaml";
  auto config_text = orvctl::readWholeFile(config_path);
  if (!config_text) {
    writeStderr("Error: " + config_path + " not found\n");
    return utils::fail(utils::Error::NoConfig);
  }
  // Only now, with the module built and the configuration read: a service
  // that cannot be deployed leaves no app behind on the workbench.
  ORV_TRY(client::ensureAppExists(c, *meta));

  writeStderr("  Deploying service '" + service + "' under app '" + app + "'...\n");
  auto reply = c.deployService(app, service, *config_text, cfg->uid, cfg->key);
  if (!reply) return utils::fail(reply.error());
  // Three outcomes: created, already there, refused. The second is told by the exact text of the
  // error, so a reworded message would land in the refusal branch and end the deploy.
  if (client::isSuccess(*reply)) {
    writeStderr("  Service created\n");
    // Files of an earlier service of the name kept aside, and the like.
    if (auto note = client::replyNote(*reply)) writeStderr("  Note: " + *note + "\n");
  } else if (client::replyError(*reply) == "Service already exists") {
    writeStderr("  Service already exists, updating WASM...\n");
    // If this fails the upload below is not reached, so the module is not replaced while its
    // settings were turned down.
    ORV_TRY(applyConfig(c, service, *config_text));
  } else {
    writeStderr("Error: deploy of service '" + service + "' refused: " +
                client::refusalMessage(*reply) + "\n");
    return utils::fail(utils::Error::DeployFailed);
  }

  // Whole kilobytes, rounded down: 2560 bytes print as 2 KB, 1000 bytes as 0 KB.
  writeStderr("  Uploading WASM (" + std::to_string(module->size() / 1024) + " KB)...\n");
  ORV_TRY(c.deployWasm(service, app, *module));
  writeStderr("Done! Service '" + service + "' deployed with WASM to " + cfg->server + "\n");
  return {};
}

}  // namespace deploy::service::zig
