#pragma once
// Every key of "config.yaml", once: its dotted path, its kind, whether the
// file must hold it, how GetConfig and SetConfig treat it, and where it
// lives in the record. The YAML reader, the YAML writer and the BSON form
// all walk this one table, so a key one of them knows, all of them know:
// nothing the reader takes can be dropped by a rewrite of the file.
//
// The table lists sections before their keys, parents before children, in
// the order the reader visits them (a failed load names the first key at
// fault in this order).
//
// Thread-safety: the table is constant; the functions are pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "db/src/common/config.h"

namespace common::config_keys {

// Where a key lives in one record: a section (no value of its own), or a
// pointer to the field of the value's type. Integer fields are told apart
// by their width and signedness.
using Field = std::variant<std::monostate, std::string*, std::optional<std::string>*, bool*,
                           uint16_t*, uint32_t*, uint64_t*, int64_t*>;

enum class Need : uint8_t {
  kRequired,  // a file without it does not load
  kDefault,   // a missing key keeps the record's default
};

// What the admin operations do with a key.
enum class Change : uint8_t {
  // GetConfig reports it; SetConfig changes it.
  kLive,
  // GetConfig reports it; SetConfig refuses any value but the current one
  // (set in "config.yaml" only, or derived from another key).
  kFixed,
  // GetConfig never reports it (a secret, or a path derived from
  // base_dir); SetConfig refuses it whatever its value.
  kHidden,
};

struct Key {
  std::string_view path;       // dotted: "wasm.http.port"
  std::string_view type_name;  // for a person and the debug line of a missing key
  Need need;
  Change change;
  // A text written to the file only when not empty (its absence reads back
  // as the empty text).
  bool omit_empty;
  // Largest value of an integer key below its type's own (max_sessions);
  // 0: the type's.
  uint64_t max;
  // The field in `c`; std::monostate for a section.
  Field (*field)(config::Config& c);

  bool isSection() const { return field == nullptr; }
  // "port" of "wasm.http.port".
  std::string_view leaf() const;
  // "wasm.http" of "wasm.http.port"; empty at the top level.
  std::string_view parent() const;
  // 0 at the top level.
  size_t depth() const;
};

// The whole table.
std::span<const Key> keys();

// The key at dotted `path`; nullptr when there is none.
const Key* find(std::string_view path);

// The key an element named `name` of section `section` ("" for the top
// level) of a BSON change stands for: their dotted paths joined, so that
// {"wasm.http.port": P}, {"wasm": {"http.port": P}} and the nested form
// are one key. Every reader of a change (the server applying it, the
// workbench judging it) reads its elements through this. nullptr when
// there is no such key.
const Key* elementKey(std::string_view section, std::string_view name);

// The field of `key` in `c`, read only. REQUIRES: !key.isSection().
Field fieldOf(const Key& key, const config::Config& c);

// The largest value integer key `key`, whose field is `field`, takes.
// REQUIRES: an integer key.
uint64_t maxOf(const Key& key, const Field& field);

// True when `key` holds the same value in `a` and `b`.
bool sameValue(const Key& key, const config::Config& a, const config::Config& b);

// Gives `key` in `to` the value it holds in `from`. REQUIRES:
// !key.isSection().
void copyValue(const Key& key, const config::Config& from, config::Config& to);

// The dotted path of the first key (in table order) whose value differs
// between `a` and `b`; empty when none does.
std::string firstDifference(const config::Config& a, const config::Config& b);

}  // namespace common::config_keys
