#pragma once
// Loads the configuration record from "config.yaml" (libyaml). Keys are
// matched by their exact name, or with '-' for every '_'; unknown keys are
// ignored. Booleans take y/yes/on/true and n/no/off/false in any case;
// integers take a sign, a 0x/0o/0b prefix and single underscores between
// digits. The four values derived from `base_dir` are set after the read;
// a missing `wasm.http.host` takes the value of `address`.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/config.h"
#include "lib/utils/error.h"

namespace common::config_yaml_reader {

// The file's name in its directory.
inline constexpr std::string_view kFileName = "config.yaml";

// Reads "config.yaml" in directory `dir`. Fails with FileNotFound when it
// is missing (other read failures: those of utils::errorFromErrno), else
// as parse() fails. No record on failure.
// With `not_rewritten`, it receives notRewritten() of the file's text.
[[nodiscard]] utils::Result<config::Config> load(
    std::string_view dir, std::string* why = nullptr,
    std::vector<std::string>* not_rewritten = nullptr);

// What a rewrite of a "config.yaml" of text `yaml` (written from the
// record, in the writer's layout) would not keep: "its comments" when it
// has any, then the dotted path of every key the reader does not know.
std::vector<std::string> notRewritten(std::string_view yaml);

// The record in the text of a "config.yaml" file. Fails with ParseFailure
// on a YAML syntax error, TypeMismatch when the text does not hold exactly
// one document whose top level is a mapping or a value has the wrong kind,
// InvalidCharacter for an integer text that is not a number, Overflow for
// one outside its field's range, StructFieldMissing for a missing required
// key (after a debug line in scope "yaml" naming it), OutOfMemory when
// libyaml cannot allocate. On failure `why`, when given, receives a
// sentence for a person naming the key by its dotted path ("the required
// key 'session.idle_timeout_ms' is missing", "the key 'port' must hold a
// whole number from 0 to 65535"), or what is wrong with the whole text;
// empty when there is nothing more to say than the error's name.
[[nodiscard]] utils::Result<config::Config> parse(std::string_view yaml,
                                                  std::string* why = nullptr);

// As parse(), except that a missing required key takes its field's default
// instead of failing: for comparing the settings of a configuration text
// before the keys the workbench owns are added to it. `why` as for parse().
[[nodiscard]] utils::Result<config::Config> parseWithoutRequired(std::string_view yaml,
                                                                 std::string* why = nullptr);

// Sets what every read derives rather than takes as written: the paths and
// the log's path from `base_dir`, and an empty `backup_dir` to the exchange
// folder (a server held to one backs up nowhere else). A record a change
// made reads back like this after a restart.
void completeDerived(config::Config& c);

}  // namespace common::config_yaml_reader
