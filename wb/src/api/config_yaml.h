#pragma once
// A service's "config.yaml" text as the database server will read it: the
// same YAML reader (libyaml) and the same key rule, a key of a mapping being
// found under its exact name or with '-' for every '_', the first match
// winning. The deployment routes rewrite the text line by line; this is how
// they check that what the server reads is what they meant to write.
//
// Thread-safety: a ConfigYaml is used by one thread; distinct ones are
// independent.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace api::config_yaml {

// A key the workbench owns: the path of section names down to it and the
// scalar text it must have.
struct ManagedKey {
  std::vector<std::string_view> path;
  std::string value;
};

class ConfigYaml {
 public:
  // Parses `text`; error() says why when it is not exactly one YAML
  // document whose top level is a mapping.
  explicit ConfigYaml(std::string_view text);
  ~ConfigYaml();
  ConfigYaml(const ConfigYaml&) = delete;
  ConfigYaml& operator=(const ConfigYaml&) = delete;

  // Empty when the text was read; otherwise the reason, with its line.
  const std::string& error() const { return error_; }

  // The top-level scalar the server reads for `key`; nullopt when it is
  // absent or not a scalar. `single_quoted` tells how it was written.
  // REQUIRES: error() is empty.
  std::optional<std::string> topLevel(std::string_view key, bool* single_quoted) const;

  // nullopt when every key of `keys` is written exactly once (under either
  // spelling) with exactly its value, and each section on its path once as
  // a mapping; otherwise what is wrong. REQUIRES: error() is empty.
  std::optional<std::string> checkKeys(std::span<const ManagedKey> keys) const;

  // Why the line `line` (0-based) cannot be dropped or replaced on its own:
  // it starts no key of a mapping, or the key's value goes on past it.
  // nullopt when it can. REQUIRES: error() is empty.
  std::optional<std::string> checkWholeEntry(size_t line) const;

 private:
  struct Doc;
  std::unique_ptr<Doc> doc_;
  std::string error_;
};

// nullopt when the server reads every setting of `rewritten` other than
// those at the dotted paths `owned` (and the ones it derives from them) as
// it reads them in `original`; otherwise the reason, naming the first
// setting that differs (never its value: some are secrets). Both texts are
// read with the server's own configuration reader, a missing required key
// taking its default; a text it cannot read is refused with the key at
// fault by its dotted path ("the key 'gc.dead_ratio' must hold a whole
// number"), never the value either.
std::optional<std::string> checkSettingsKept(std::string_view original,
                                             std::string_view rewritten,
                                             std::span<const std::string> owned);

// nullopt when the line-based rewrite `rewritten` of `original` is safe:
// both read as YAML, every line of `original` the rewrite dropped or
// replaced (`touched`, 0-based) held one whole key entry, `keys` come out
// as meant, and the server reads every setting other than `keys` and
// `owned` (dotted paths of settings the rewrite may change to any value)
// as before (checkSettingsKept). Otherwise the reason.
std::optional<std::string> checkRewrite(std::string_view original,
                                        std::span<const size_t> touched,
                                        std::string_view rewritten,
                                        std::span<const ManagedKey> keys,
                                        std::span<const std::string_view> owned = {});

}  // namespace api::config_yaml
