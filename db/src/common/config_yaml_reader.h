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

// What a rewrite of a "config.yaml" (written from the record, in the
// writer's layout) would not keep of it.
struct NotRewritten {
  // A key the reader passes over although the table knows it, by its
  // dotted path as written ("durability.flush-interval_in_ms"), and why.
  struct Unread {
    std::string path;
    std::string why;  // "written again; the first one is read"

    bool operator==(const Unread&) const = default;
  };
  bool comments = false;
  // The dotted path of every key the table does not know.
  std::vector<std::string> unknown;
  // Keys it knows that the read did not take: a spelling mixing '-' and
  // '_', a second spelling beside the one read, a key written again.
  std::vector<Unread> unread;

  bool empty() const { return !comments && unknown.empty() && unread.empty(); }
  // For a person, each part when there is any: "its comments, the keys the
  // server does not know ('flavour') and the keys it did not read
  // ('max-sessions': beside 'max_sessions', which is read)"; keysText()
  // leaves the comments out. Empty when there is nothing to say.
  std::string text() const;
  std::string keysText() const;
};

// Reads "config.yaml" in directory `dir`. Fails with FileNotFound when it
// is missing (other read failures: those of utils::errorFromErrno), else
// as parse() fails. No record on failure.
// With `not_rewritten`, it receives notRewritten() of the file's text.
[[nodiscard]] utils::Result<config::Config> load(std::string_view dir,
                                                 std::string* why = nullptr,
                                                 NotRewritten* not_rewritten = nullptr);

// What a rewrite of a "config.yaml" of text `yaml` would not keep.
NotRewritten notRewritten(std::string_view yaml);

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
