#include "db/src/common/config_bson.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "db/src/common/config_check.h"
#include "db/src/common/config_keys.h"
#include "lib/utils/utf8.h"

namespace common::config_bson {

using config_keys::Change;
using config_keys::Field;
using config_keys::Key;
using utils::Error;
using utils::fail;
using utils::Result;

namespace {

// g++ 12 at -O2 takes the copy of a successful Result<void> out of a
// visit for a read of its unset error: a known false positive of its
// std::expected.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Keys of 16 bits and the 31-bit max_sessions are int32; unsigned 32-bit
// values above the int32 range keep their exact value as int64; 64-bit
// keys are int64 (an unsigned value above the int64 range as its bit
// pattern).
Result<void> putValue(bson::BsonDocument& d, std::string_view name, const Field& field) {
  return std::visit(
      [&](const auto& p) -> Result<void> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<P, std::string*>) {
          return d.putString(name, *p);
        } else if constexpr (std::is_same_v<P, std::optional<std::string>*>) {
          // Absent is not the empty text: no element.
          if (!p->has_value()) return {};
          return d.putString(name, **p);
        } else if constexpr (std::is_same_v<P, bool*>) {
          return d.putBool(name, *p);
        } else if constexpr (std::is_same_v<P, uint16_t*>) {
          return d.putInt32(name, *p);
        } else if constexpr (std::is_same_v<P, uint32_t*>) {
          if (*p > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
            return d.putInt64(name, static_cast<int64_t>(*p));
          }
          return d.putInt32(name, static_cast<int32_t>(*p));
        } else {
          return d.putInt64(name, static_cast<int64_t>(*p));
        }
      },
      field);
}

// The reported keys of section `section` ("" for the top level), in table
// order, sub-sections as embedded documents.
Result<bson::BsonDocument> sectionDocument(const config::Config& c, std::string_view section) {
  bson::BsonDocument d;
  for (const Key& k : config_keys::keys()) {
    if (k.parent() != section || k.change == Change::kHidden) continue;
    if (k.isSection()) {
      ORV_ASSIGN_OR_RETURN(auto sub, sectionDocument(c, k.path));
      ORV_TRY(d.putDocument(k.leaf(), sub));
      continue;
    }
    const Field field = config_keys::fieldOf(k, c);
    // A server without a module has no name; every other text is reported
    // even when empty.
    if (k.path == "name" && std::get<std::string*>(field)->empty()) continue;
    ORV_TRY(putValue(d, k.leaf(), field));
  }
  return d;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Result<void> refuse(Error e, std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return fail(e);
}

std::string quotedPath(std::string_view path) {
  std::string out = "'";
  out += path;
  out += '\'';
  return out;
}

// Reads `value` into the field of key `k` in `c`. Fails with
// TypeMismatch for a kind the key does not take, Overflow for a number
// outside its range, InvalidUtf8 for a text the file could not hold.
Result<void> readValue(const Key& k, const bson::Value& value, config::Config& c,
                       std::string* why) {
  const std::string name = quotedPath(k.path);
  const Field field = k.field(c);
  if (std::holds_alternative<std::string*>(field) ||
      std::holds_alternative<std::optional<std::string>*>(field)) {
    const auto* text = value.getIf<std::string_view>();
    if (text == nullptr) return refuse(Error::TypeMismatch, why, name + " must be a text");
    if (!utils::utf8::isValid(*text)) {
      return refuse(Error::InvalidUtf8, why, name + " must be UTF-8 text");
    }
    if (auto* s = std::get_if<std::string*>(&field)) {
      (*s)->assign(*text);
    } else {
      std::get<std::optional<std::string>*>(field)->emplace(*text);
    }
    return {};
  }
  if (auto* b = std::get_if<bool*>(&field)) {
    const bool* v = value.getIf<bool>();
    if (v == nullptr) return refuse(Error::TypeMismatch, why, name + " must be true or false");
    **b = *v;
    return {};
  }
  // An int32 or int64 within the key's range; a value outside is refused
  // rather than cut to the key's width, which would turn e.g. -1 into the
  // largest size or 65,537 into port 1.
  std::optional<int64_t> n;
  if (const auto* i = value.getIf<int32_t>()) n = *i;
  if (const auto* i = value.getIf<int64_t>()) n = *i;
  const uint64_t max = config_keys::maxOf(k, field);
  const bool is_signed = std::holds_alternative<int64_t*>(field);
  const int64_t lo = is_signed ? std::numeric_limits<int64_t>::min() : 0;
  const int64_t hi = max > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                         ? std::numeric_limits<int64_t>::max()
                         : static_cast<int64_t>(max);
  // Said as the key's range where it has one: the type's own is wider
  // than what the server takes.
  const config_check::Range* stated = config_check::rangeOf(k.path);
  const std::string range =
      stated != nullptr ? " must be " + config_check::describe(*stated)
                        : " must be a whole number from " + std::to_string(lo) + " to " +
                              std::to_string(hi);
  if (!n) return refuse(Error::TypeMismatch, why, name + range);
  if (*n < lo || *n > hi) return refuse(Error::Overflow, why, name + range);
  std::visit(
      [v = *n](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_pointer_v<P>) {
          using T = std::remove_pointer_t<P>;
          if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) *p = static_cast<T>(v);
        }
      },
      field);
  return {};
}

// Applies the elements of `doc`, section `section` of a SetConfig document,
// to `next`; `current` is the record as it stands.
Result<void> applySection(const bson::BsonDocument& doc, std::string_view section,
                          const config::Config& current, config::Config& next,
                          std::string* why) {
  auto elements = doc.elements();
  while (true) {
    ORV_ASSIGN_OR_RETURN(auto e, elements.next());
    if (!e) return {};
    std::string path(section);
    if (!path.empty()) path += '.';
    path += e->name;
    const Key* k = config_keys::elementKey(section, e->name);
    if (k == nullptr) {
      return refuse(Error::UnknownField, why, "there is no setting " + quotedPath(path));
    }
    if (k->change == Change::kHidden) {
      return refuse(Error::InvalidOperation, why,
                    quotedPath(path) + " cannot be set by SetConfig");
    }
    if (k->isSection()) {
      const auto* sub = e->value.getIf<bson::BsonDocument>();
      if (sub == nullptr) {
        return refuse(Error::TypeMismatch, why, quotedPath(path) + " must be a section");
      }
      ORV_TRY(applySection(*sub, k->path, current, next, why));
      continue;
    }
    ORV_TRY(readValue(*k, e->value, next, why));
    if (k->change == Change::kFixed && !config_keys::sameValue(*k, next, current)) {
      return refuse(Error::InvalidOperation, why,
                    quotedPath(path) + " is set in config.yaml only and cannot be changed by "
                                       "SetConfig");
    }
  }
}

}  // namespace

Result<bson::BsonDocument> toBson(const config::Config& c) { return sectionDocument(c, {}); }

Result<void> applyBson(config::Config& config, const bson::BsonDocument& doc, std::string* why) {
  // Applied to a copy first, so a document that fails half-way changes
  // nothing: the record in memory and the file on disk stay in step.
  config::Config next = config;
  ORV_TRY(applySection(doc, {}, config, next, why));
  config = std::move(next);
  return {};
}

}  // namespace common::config_bson
