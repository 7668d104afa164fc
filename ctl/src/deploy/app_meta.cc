/*
 * Reads the app's name and description from app.yaml. The search tries two places through the same
 * loader, and relies on that loader passing read errors on silently while it prints what is wrong
 * with the content.
 */
#include "ctl/src/deploy/app_meta.h"

#include "ctl/src/deploy/yaml_map.h"
#include "ctl/src/main/console.h"
#include "ctl/src/main/fs.h"

namespace deploy::app_meta {

namespace {

// An empty name passes here; loadAt rejects it with a message of its own.
utils::Result<AppMeta> parse(const yaml_map::Document& doc) {
  auto root = doc.root();
  if (!root) return utils::fail(root.error());
  auto name = root->text("name");
  if (!name) return utils::fail(name.error());
  auto description = root->text("description");
  if (!description) return utils::fail(description.error());
  return AppMeta{std::move(*name), std::move(*description)};
}

}  // namespace

utils::Result<AppMeta> loadAt(const std::string& path) {
  auto bytes = orvctl::readWholeFile(path);
  // Silent on purpose: the caller may still find the file at its second path.
  if (!bytes) return utils::fail(bytes.error());
  auto doc = yaml_map::Document::parse(*bytes);
  if (!doc) {
    orvctl::writeStderr("Error: failed to parse " + path + ": " +
                        std::string(utils::errorName(doc.error())) + "\n");
    return utils::fail(utils::Error::InvalidYaml);
  }
  auto meta = parse(**doc);
  if (!meta) {
    orvctl::writeStderr("Error: invalid " + path + ": " + std::string(utils::errorName(meta.error())) +
                        "\n");
    // The precise cause is only printed; callers see InvalidYaml for bad syntax, wrong shape and
    // empty name alike.
    return utils::fail(utils::Error::InvalidYaml);
  }
  if (meta->name.empty()) {
    orvctl::writeStderr("Error: 'name' not found in " + path + "\n");
    return utils::fail(utils::Error::InvalidYaml);
  }
  return meta;
}

utils::Result<AppMeta> loadFromCwd() {
  auto here = loadAt("app.yaml");
  // Only a missing file leads on to the second path, so a broken app.yaml here is reported rather
  // than hidden by one two levels up.
  if (here || here.error() != utils::Error::FileNotFound) return here;
  auto up = loadAt("../../app.yaml");
  if (up || up.error() != utils::Error::FileNotFound) return up;
  orvctl::writeStderr(
      "Error: app.yaml not found. Run from the project root or a service directory.\n");
  return utils::fail(utils::Error::NoAppYaml);
}

}  // namespace deploy::app_meta
