// Binding a JSON request body onto a record's fields. Strict: every member
// must name a field, once, with a value of the field's kind.

#include <charconv>
#include <cmath>

#include "lib/bramb/http/binding.h"
#include "lib/utils/json.h"

namespace bramb::http {

namespace {

using utils::Error;
using utils::fail;
using utils::Result;
using utils::json::Kind;
using utils::json::NumberKind;

// An integer field takes a number with an integral value in range.
Result<int32_t> toInt32(const utils::json::Value& v) {
  if (v.numberKind() == NumberKind::Int) {
    int64_t i = v.asInt();
    if (i < INT32_MIN || i > INT32_MAX) return fail(Error::Overflow);
    return static_cast<int32_t>(i);
  }
  double d = v.asDouble();
  if (!std::isfinite(d) || d < INT32_MIN || d > INT32_MAX) return fail(Error::Overflow);
  if (d != std::floor(d)) return fail(Error::InvalidNumber);
  return static_cast<int32_t>(d);
}

// A text field takes a JSON string without NUL ("\u0000"): such a value
// would be cut short where it becomes a file name, after its checks passed.
Result<FieldValue> textValue(const utils::json::Value& v) {
  if (!v.isString()) return fail(Error::UnexpectedToken);
  if (v.asString().find('\0') != std::string_view::npos) return fail(Error::InvalidRequest);
  return FieldValue{std::string(v.asString()), std::nullopt};
}

Result<FieldValue> convert(const utils::json::Value& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::string:
      return textValue(v);
    case FieldKind::optional_string:
      if (v.isNull()) return FieldValue{};
      return textValue(v);
    case FieldKind::optional_int32: {
      if (v.isNull()) return FieldValue{};
      // A number sent as a string ("2", as forms and many clients send
      // numbers) binds as that number, under the same rules.
      utils::Result<utils::json::Value> inner;
      const utils::json::Value* num = &v;
      if (v.isString()) {
        inner = utils::json::parse(v.asString());
        if (!inner) return fail(Error::UnexpectedToken);
        num = &*inner;
      }
      if (!num->isNumber()) return fail(Error::UnexpectedToken);
      auto n = toInt32(*num);
      if (!n) return std::unexpected(n.error());
      return FieldValue{std::nullopt, *n};
    }
  }
  return fail(Error::UnexpectedToken);
}

}  // namespace

Result<std::vector<std::optional<FieldValue>>> parseJsonFields(std::string_view body,
                                                               std::span<const FieldSpec> fields) {
  utils::json::ParseOptions opts;
  opts.reject_duplicate_keys = true;
  auto doc = utils::json::parse(body, opts);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->isObject()) return fail(Error::UnexpectedToken);
  std::vector<std::optional<FieldValue>> out(fields.size());
  for (const utils::json::Member& m : doc->members()) {
    size_t idx = 0;
    while (idx < fields.size() && fields[idx].name != m.key) ++idx;
    if (idx == fields.size()) return fail(Error::UnknownField);
    auto v = convert(m.value, fields[idx].kind);
    if (!v) return std::unexpected(v.error());
    out[idx] = std::move(*v);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!out[i] && fields[i].required) return fail(Error::MissingField);
  }
  return out;
}

FieldValue coerceField(FieldKind kind, std::string text) {
  switch (kind) {
    case FieldKind::string:
      return FieldValue{std::move(text), std::nullopt};
    case FieldKind::optional_string:
      if (text.empty()) return FieldValue{};
      return FieldValue{std::move(text), std::nullopt};
    case FieldKind::optional_int32: {
      if (text.empty()) return FieldValue{};
      // An optional sign, then digits with single "_" between them.
      std::string digits;
      size_t i = 0;
      if (text[0] == '+' || text[0] == '-') {
        if (text[0] == '-') digits.push_back('-');
        i = 1;
      }
      bool ok = i < text.size();
      bool last_digit = false;
      for (; ok && i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
          ok = last_digit && i + 1 < text.size();
          last_digit = false;
        } else if (c >= '0' && c <= '9') {
          digits.push_back(c);
          last_digit = true;
        } else {
          ok = false;
        }
      }
      int32_t v = 0;
      if (ok) {
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc() || p != digits.data() + digits.size()) v = 0;
      }
      return FieldValue{std::nullopt, v};
    }
  }
  return FieldValue{};
}

}  // namespace bramb::http
