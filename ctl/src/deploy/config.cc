/*
 * Works out the server, user id and key for one command from command-line overrides, environment
 * variables and a YAML file. resolve() loads the file first, since the profile may be named in it,
 * then settles on one profile and picks each setting by itself, so the server can come from a flag
 * and the key from the profile. A file that can't be read counts as empty, but one that can't be
 * parsed or mapped stops the command. Server and user id fall back to defaults; a missing key is
 * an error.
 */
#include "ctl/src/deploy/config.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "ctl/src/deploy/yaml_map.h"
#include "ctl/src/main/console.h"
#include "ctl/src/main/fs.h"
#include "lib/utils/hash.h"

namespace deploy::config {

namespace {

using orvctl::writeStderr;

// An empty field means the profile does not set it, and the search goes on to the next source.
struct ProfileEntry {
  std::string name, server, uid, key;
};

// The settings here rank below those of the chosen profile. Profiles keep their order in the file,
// which matters: the first is the last-resort choice, and the first of two with the same name
// wins.
struct ParsedConfig {
  std::string server, uid, key, default_profile;
  std::vector<ProfileEntry> profiles;
};

// An environment variable set to the empty string counts as unset.
std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string getHome() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string(".");
}

// Copies everything into plain strings, so the result does not depend on the parsed document,
// which loadFile drops on return. The first member that can't be read ends the mapping with its
// error.
utils::Result<ParsedConfig> mapConfig(const yaml_map::Document& doc) {
  auto root = doc.root();
  if (!root) return utils::fail(root.error());
  ParsedConfig c;
  auto text = [](const yaml_map::Mapping& m, std::string_view key, std::string* out) {
    auto v = m.text(key);
    if (!v) return utils::Result<void>(utils::fail(v.error()));
    *out = std::move(*v);
    return utils::Result<void>();
  };
  ORV_TRY(text(*root, "server", &c.server));
  ORV_TRY(text(*root, "uid", &c.uid));
  ORV_TRY(text(*root, "key", &c.key));
  ORV_TRY(text(*root, "default_profile", &c.default_profile));
  auto profiles = root->mappings("profiles");
  if (!profiles) return utils::fail(profiles.error());
  for (const yaml_map::Mapping& m : *profiles) {
    ProfileEntry e;
    ORV_TRY(text(m, "name", &e.name));
    ORV_TRY(text(m, "server", &e.server));
    ORV_TRY(text(m, "uid", &e.uid));
    ORV_TRY(text(m, "key", &e.key));
    c.profiles.push_back(std::move(e));
  }
  return c;
}

// Reads and maps the file; a file that cannot be read counts as empty.
utils::Result<ParsedConfig> loadFile(const std::string& path) {
  auto bytes = orvctl::readWholeFile(path);
  // Flags and environment variables can supply all that is needed, so a missing file is no error
  // here. If the key is then found nowhere, resolve() reports it.
  if (!bytes) return ParsedConfig{};
  auto doc = yaml_map::Document::parse(*bytes);
  if (!doc) {
    writeStderr("Error: failed to parse " + path + ": " + std::string(utils::errorName(doc.error())) +
                "\n");
    return utils::fail(utils::Error::InvalidConfig);
  }
  auto parsed = mapConfig(**doc);
  if (!parsed) {
    writeStderr("Error: invalid " + path + ": " + std::string(utils::errorName(parsed.error())) +
                "\n");
    return utils::fail(utils::Error::InvalidConfig);
  }
  return parsed;
}

// The first candidate that is given and not empty.
std::string pick(std::initializer_list<std::string_view> candidates) {
  // The order of the list is the order of precedence; an empty string means "not given" and can't
  // override a later candidate.
  for (std::string_view c : candidates) {
    if (!c.empty()) return std::string(c);
  }
  return std::string();
}

void printMissingKeyHelp(const std::string& path) {
  writeStderr("Error: 'key' is required but not found.\n\n");
  writeStderr("Set it via one of:\n");
  writeStderr("  --key <api-key>            (CLI flag, takes precedence)\n");
  writeStderr("  VEQ_KEY=<api-key>          (env var)\n");
  writeStderr("  " + path + "\n");
  writeStderr("\nExample config file:\n");
  writeStderr("  mkdir -p ~/.orvctl\n");
  writeStderr("  cat > ~/.orvctl/config.yaml <<EOF\n");
  writeStderr("  server: " + std::string(kDefaultServer) + "\n");
  writeStderr("  uid: admin\n");
  writeStderr("  key: <your-api-key>\n");
  writeStderr("  EOF\n");
}

}  // namespace

std::string keyFingerprint(std::string_view key) {
  const auto digest = utils::hash::sha256(key);
  // Four bytes of the digest make eight hex digits: enough to tell keys apart in a message without
  // showing any part of the key.
  return utils::hash::toHex(std::span<const uint8_t>(digest.data(), 4));
}

std::string defaultPath() { return getHome() + "/.orvctl/config.yaml"; }

utils::Result<DeployConfig> resolve(const Overrides& overrides) {
  const std::string path = defaultPath();
  auto file = loadFile(path);
  if (!file) return utils::fail(file.error());

  // The first profile counts as chosen also when it has no name.
  std::optional<std::string> name;
  // The flag comes first, then VEQ_PROFILE, then default_profile, then the first profile in the
  // file. An empty flag falls through to the next source.
  if (overrides.profile && !overrides.profile->empty()) {
    name = std::string(*overrides.profile);
  } else if (std::string env = getEnv("VEQ_PROFILE"); !env.empty()) {
    name = env;
  } else if (!file->default_profile.empty()) {
    name = file->default_profile;
  } else if (!file->profiles.empty()) {
    name = file->profiles.front().name;
  }
  // Points into file->profiles, so that list must not change while the settings are being picked.
  const ProfileEntry* profile = nullptr;
  if (name) {
    for (const ProfileEntry& p : file->profiles) {
      if (p.name == *name) {
        profile = &p;
        break;
      }
    }
    // Without a --profile flag, a name from VEQ_PROFILE or default_profile that matches nothing is
    // not an error: profile stays null, and only the file's top-level settings are used.
    if (profile == nullptr && overrides.profile) {
      std::string msg = "Error: profile '" + *name + "' not found in " + path + ".\n";
      if (!file->profiles.empty()) {
        msg += "Available profiles:\n";
        for (const ProfileEntry& p : file->profiles) msg += "  - " + p.name + "\n";
      }
      writeStderr(msg);
      return utils::fail(utils::Error::InvalidConfig);
    }
  }
  // Stands in for a missing profile with empty fields, so the picks below need no null test.
  static const ProfileEntry kNone;
  const ProfileEntry& pr = profile ? *profile : kNone;
  // Held in named strings because the views in keys point into them and are read after that array
  // is built.
  const std::string env_server = getEnv("VEQ_SERVER");
  const std::string env_uid = getEnv("VEQ_UID");
  const std::string env_key = getEnv("VEQ_KEY");
  DeployConfig c;
  c.server = pick({overrides.server.value_or(""), env_server, pr.server, file->server});
  c.uid = pick({overrides.uid.value_or(""), env_uid, pr.uid, file->uid});
  // keys and key_sources run in parallel and must keep the same order, as one index serves both.
  // pick() won't do here, because the source is needed too: keyRefusal names it when the workbench
  // refuses the key.
  const std::string_view keys[] = {overrides.key.value_or(""), env_key, pr.key, file->key};
  const std::string key_sources[] = {"--key", "VEQ_KEY", "profile '" + pr.name + "' in " + path,
                                     path};
  for (size_t i = 0; i < std::size(keys); ++i) {
    if (keys[i].empty()) continue;
    c.key = std::string(keys[i]);
    c.key_source = key_sources[i];
    break;
  }
  // Defaults come last, once every other source has turned out empty, so they can't hide a value
  // that was set.
  if (c.server.empty()) c.server = kDefaultServer;
  if (c.uid.empty()) c.uid = kDefaultUid;
  if (c.key.empty()) {
    printMissingKeyHelp(path);
    return utils::fail(utils::Error::InvalidConfig);
  }
  return c;
}

}  // namespace deploy::config
