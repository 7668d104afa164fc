#pragma once
// Describing request records so that a request can be bound onto them.
//
// C++ cannot list a struct's fields, so a bindable record lists them itself:
//
//   struct ConnectReq {
//     std::string user_id;                  // default: empty
//     std::optional<std::string> key;       // default: none
//     std::optional<int32_t> db;
//     static constexpr bool kBodyBound = true;   // omit for query-bound
//     static std::span<const bramb::http::Field<ConnectReq>> fields() {
//       static const bramb::http::Field<ConnectReq> f[] = {
//           {"user_id", &ConnectReq::user_id, bramb::http::kRequired},
//           {"key", &ConnectReq::key},
//           {"db", &ConnectReq::db}};
//       return f;
//     }
//   };
//
// A field's declared default is its member initialiser. A field marked
// kRequired has no default as far as a JSON body is concerned: a JSON object
// that omits it fails with MissingField. Form and query binding start from the
// member initialisers and never fail.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/utils/error.h"

namespace bramb::http {

inline constexpr bool kRequired = true;

// The field types request records use.
enum class FieldKind : uint8_t { string, optional_string, optional_int32 };

template <class R>
struct Field {
  using Member = std::variant<std::string R::*, std::optional<std::string> R::*,
                              std::optional<int32_t> R::*>;
  std::string_view name;
  Member member;
  bool required = false;

  FieldKind kind() const { return static_cast<FieldKind>(member.index()); }
};

template <class R>
concept Bindable = requires {
  { R::fields() } -> std::convertible_to<std::span<const Field<R>>>;
};

template <class R>
concept BodyBound = Bindable<R> && requires {
  requires R::kBodyBound;
};

// One converted value of a bound field.
struct FieldValue {
  std::optional<std::string> text;  // string kinds; nullopt = none
  std::optional<int32_t> number;    // optional_int32; nullopt = none
};

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  bool required;
};

// Parses `body` as one JSON object onto the fields: result[i] holds field i's
// value when the object has that member. Fails with InvalidRequest when a
// string bound to a text field holds a NUL, and with UnknownField,
// DuplicateField, MissingField, UnexpectedToken (a value of the wrong kind, or
// a top-level value that is not an object), Overflow or InvalidNumber (an
// integer field given a number out of range or with a fraction; the number
// may also come as a JSON string holding it, "2" binding as 2), or the JSON
// reader's errors for malformed text (InvalidJson, InvalidUtf8, ...).
utils::Result<std::vector<std::optional<FieldValue>>> parseJsonFields(
    std::string_view body, std::span<const FieldSpec> fields);

// Form and query coercion of one text value onto a field kind:
// string: the text; optional string: none when empty; optional int32: none
// when empty, else its base-10 value ("_" allowed between digits), 0 when it
// is not a valid 32-bit integer.
FieldValue coerceField(FieldKind kind, std::string text);

template <class R>
std::vector<FieldSpec> fieldSpecs() {
  std::vector<FieldSpec> out;
  for (const Field<R>& f : R::fields()) out.push_back({f.name, f.kind(), f.required});
  return out;
}

template <class R>
void assignField(R& rec, const Field<R>& f, FieldValue v) {
  switch (f.member.index()) {
    case 0:
      rec.*std::get<0>(f.member) = std::move(v.text).value_or(std::string());
      break;
    case 1:
      rec.*std::get<1>(f.member) = std::move(v.text);
      break;
    case 2:
      rec.*std::get<2>(f.member) = v.number;
      break;
  }
}

}  // namespace bramb::http
