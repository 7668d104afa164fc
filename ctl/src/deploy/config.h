#pragma once
// Where the workbench is and who the tool is there: the workbench URL, the
// user id and the API key, resolved from the command line, the
// environment, a profile and the top level of "~/.orvctl/config.yaml".

#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace deploy::config {

// Values from "--server", "--uid", "--key" and "--profile"; each absent
// unless its flag was given. Views into the argument list.
struct Overrides {
  std::optional<std::string_view> server;
  std::optional<std::string_view> uid;
  std::optional<std::string_view> key;
  std::optional<std::string_view> profile;
};

// The resolved settings; the first three are non-empty.
struct DeployConfig {
  std::string server;
  std::string uid;
  std::string key;
  // Where the key came from, for a message about a refused key (never
  // the key itself): "--key", "VEQ_KEY", "profile 'NAME' in PATH" or PATH.
  std::string key_source;
};

// A short fingerprint of a key, safe to print: the first 8 hex digits of
// its SHA-256, enough to tell two keys apart, useless for finding one.
std::string keyFingerprint(std::string_view key);

// A default workbench listens on this address.
inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:2368";
inline constexpr std::string_view kDefaultUid = "admin";

// The configuration file: $HOME + "/.orvctl/config.yaml" ("." in place of
// an unset HOME).
std::string defaultPath();

// Resolves the settings. Each value comes from the first non-empty of: the
// flag, VEQ_SERVER / VEQ_UID / VEQ_KEY, the chosen profile, the file's top
// level; then the defaults above (none for the key). The profile is the
// one named by --profile, else VEQ_PROFILE, else "default_profile", else
// the first in the file. A missing or unreadable file counts as empty.
// Fails with InvalidConfig after printing why: a file that is not YAML or
// has the wrong shape, a --profile the file does not hold, or no key.
utils::Result<DeployConfig> resolve(const Overrides& overrides);

}  // namespace deploy::config
