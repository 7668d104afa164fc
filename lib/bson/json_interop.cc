#include "lib/bson/json_interop.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "lib/bson/document.h"
#include "lib/utils/json.h"

namespace bson::json_interop {

using document::BsonArray;
using document::BsonDocument;
using document::ElementReader;
using document::Value;
using utils::Error;
using utils::fail;
using utils::Result;

namespace {

// Documents nested deeper than any stored document may be are refused, so
// a hostile document cannot exhaust the stack of the recursive writer. The
// depth is the nesting level of the container being written, the top-level
// document at level 1.
constexpr int kMaxDepth = static_cast<int>(document::kMaxNestingDepth);

constexpr char kHex[] = "0123456789abcdef";

void appendInt(std::string& out, auto v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// A finite double as JSON that fromJson reads back as the same value: the
// plain decimal, with ".0" after a whole number that no 64-bit integer
// holds, since such a text without a fraction reads as an integer out of
// range.
void appendJsonDouble(std::string& out, double d) {
  const size_t at = out.size();
  appendPlainDouble(out, d);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (out.find('.', at) == std::string::npos && (d < -kTwoTo63 || d >= kTwoTo63)) out += ".0";
}

Result<void> writeDocument(std::string& out, const BsonDocument& doc, int depth);
Result<void> writeValue(std::string& out, const Value& v, int depth);

Result<void> writeArray(std::string& out, const BsonArray& arr, int depth) {
  out.push_back('[');
  ElementReader reader = arr.elements();
  bool first = true;
  while (true) {
    auto el = reader.next();
    // Elements are written until the array ends or one cannot be decoded.
    if (!el || !*el) break;
    if (!first) out.push_back(',');
    first = false;
    ORV_TRY(writeValue(out, (*el)->value, depth));
  }
  out.push_back(']');
  return {};
}

// Every kind but documents and arrays. Out of line, so that its
// temporaries do not enlarge the frame of each level of the recursion.
[[gnu::noinline]] void writeScalar(std::string& out, const Value& v) {
  using K = document::ValueKind;
  switch (v.kind()) {
    case K::double_: {
      const double d = *v.getIf<double>();
      if (std::isfinite(d)) {
        appendJsonDouble(out, d);
      } else {
        appendNonFiniteDouble(out, d);
      }
      return;
    }
    case K::string: appendJsonString(out, *v.getIf<std::string_view>()); return;
    case K::document:
    case K::array: return;  // written by writeValue
    case K::binary:
      out += "\"<binary:";
      appendInt(out, v.getIf<types::Binary>()->data.size());
      out += ">\"";
      return;
    case K::object_id: {
      out.push_back('"');
      for (uint8_t b : v.getIf<types::ObjectId>()->bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      out.push_back('"');
      return;
    }
    case K::boolean: out += *v.getIf<bool>() ? "true" : "false"; return;
    case K::datetime: appendInt(out, v.getIf<types::DateTime>()->ms); return;
    case K::null: out += "null"; return;
    case K::regex: {
      const auto* r = v.getIf<types::Regex>();
      std::string text = "/";
      text += r->pattern;
      text.push_back('/');
      text += r->options;
      appendJsonString(out, text);
      return;
    }
    case K::int32: appendInt(out, *v.getIf<int32_t>()); return;
    case K::timestamp: {
      const auto* t = v.getIf<types::Timestamp>();
      appendInt(out, (static_cast<uint64_t>(t->timestamp) << 32) | t->increment);
      return;
    }
    case K::int64: appendInt(out, *v.getIf<int64_t>()); return;
    case K::decimal128: out += "\"<decimal128>\""; return;
  }
  out += "null";
}

Result<void> writeValue(std::string& out, const Value& v, int depth) {
  using K = document::ValueKind;
  if (v.kind() != K::document && v.kind() != K::array) {
    writeScalar(out, v);
    return {};
  }
  if (depth >= kMaxDepth) return fail(Error::NestingTooDeep);
  if (v.kind() == K::document) return writeDocument(out, *v.getIf<BsonDocument>(), depth + 1);
  return writeArray(out, *v.getIf<BsonArray>(), depth + 1);
}

// Names in stored order, each element with its own value (a name stored
// twice, before documents had to hold each name once, is written twice
// with the two values it holds). A value that cannot be decoded is null.
Result<void> writeDocument(std::string& out, const BsonDocument& doc, int depth) {
  auto names = doc.getFieldNames();
  if (!names) return fail(names.error());
  out.push_back('{');
  ElementReader reader = doc.elements();
  bool reader_ok = true;
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string_view name = (*names)[i];
    if (i > 0) out.push_back(',');
    appendJsonString(out, name);
    out.push_back(':');
    const bool first_of_name = seen.insert(name).second;
    std::optional<Value> value;
    if (reader_ok) {
      auto header = reader.nextHeader();
      reader_ok = header && *header;
      if (reader_ok) {
        auto v = reader.readValue();
        reader_ok = v.has_value();
        if (v) value = std::move(*v);
      }
    }
    // Past a value the reader cannot pass, a field is found by its name,
    // which finds the first element of that name only: a later one of the
    // same name is null rather than another element's value.
    if (!reader_ok && !value && first_of_name) {
      auto found = doc.getField(name);
      if (found && *found) value = std::move(**found);
    }
    if (value) {
      ORV_TRY(writeValue(out, *value, depth));
    } else {
      out += "null";
    }
  }
  out.push_back('}');
  return {};
}

// ---- JSON to BSON -------------------------------------------------------------

void appendCString(std::string& out, std::string_view s) {
  out += s;
  out.push_back('\0');
}

// Fails with `e`, leaving `text` in `why` when one was asked for.
std::unexpected<Error> refuse(std::string* why, Error e, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return fail(e);
}

// Why a number's text has no BSON kind that holds it.
std::string numberRefusal(std::string_view text) {
  const bool integer = text.find_first_of(".eE") == std::string_view::npos;
  return "the number " + std::string(text) +
         (integer ? " does not fit a 64-bit integer (write it as a string to keep it)"
                  : " is beyond the range of a 64-bit float");
}

Result<void> writeBsonObject(std::string& out, const utils::json::Value& v, std::string* why);
Result<void> writeBsonArray(std::string& out, const utils::json::Value& v, std::string* why);

// One member as one element: type byte, name, value.
Result<void> writeBsonValue(std::string& out, std::string_view name, const utils::json::Value& v,
                            std::string* why) {
  using utils::json::Kind;
  if (name.find('\0') != std::string_view::npos) {
    return refuse(why, Error::InvalidFieldName, "a member name holds a zero byte");
  }
  switch (v.kind()) {
    case Kind::Null:
      out.push_back(static_cast<char>(types::TypeTag::null));
      appendCString(out, name);
      return {};
    case Kind::Bool:
      out.push_back(static_cast<char>(types::TypeTag::boolean));
      appendCString(out, name);
      out.push_back(v.asBool() ? 1 : 0);
      return {};
    case Kind::Number: {
      using utils::json::NumberKind;
      if (v.numberKind() == NumberKind::OutOfRange) {
        return refuse(why, Error::InvalidNumber, numberRefusal(v.numberText()));
      }
      if (v.numberKind() == NumberKind::Int && v.numberText() != "-0") {
        const int64_t i = v.asInt();
        if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
          out.push_back(static_cast<char>(types::TypeTag::int32));
          appendCString(out, name);
          types::appendLe<int32_t>(out, static_cast<int32_t>(i));
        } else {
          out.push_back(static_cast<char>(types::TypeTag::int64));
          appendCString(out, name);
          types::appendLe<int64_t>(out, i);
        }
        return {};
      }
      // "-0" reads as the integer 0; as a double it keeps its sign.
      const double d = v.numberKind() == NumberKind::Int ? -0.0 : v.asDouble();
      if (!std::isfinite(d)) return refuse(why, Error::InvalidNumber, numberRefusal(v.numberText()));
      out.push_back(static_cast<char>(types::TypeTag::double_));
      appendCString(out, name);
      types::appendLe<uint64_t>(out, std::bit_cast<uint64_t>(d));
      return {};
    }
    case Kind::String: {
      const std::string& s = v.asString();
      if (s.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return refuse(why, Error::DocumentTooLarge, "a string is longer than a document holds");
      }
      out.push_back(static_cast<char>(types::TypeTag::string));
      appendCString(out, name);
      types::appendLe<int32_t>(out, static_cast<int32_t>(s.size() + 1));
      appendCString(out, s);
      return {};
    }
    case Kind::Object:
      if (const std::optional<double> d = nonFiniteDouble(v)) {
        out.push_back(static_cast<char>(types::TypeTag::double_));
        appendCString(out, name);
        types::appendLe<uint64_t>(out, std::bit_cast<uint64_t>(*d));
        return {};
      }
      out.push_back(static_cast<char>(types::TypeTag::document));
      appendCString(out, name);
      return writeBsonObject(out, v, why);
    case Kind::Array:
      out.push_back(static_cast<char>(types::TypeTag::array));
      appendCString(out, name);
      return writeBsonArray(out, v, why);
  }
  return {};
}

// Closes a document started at `start` (its length placeholder).
Result<void> finishDocument(std::string& out, size_t start, std::string* why) {
  out.push_back('\0');
  const size_t len = out.size() - start;
  if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return refuse(why, Error::DocumentTooLarge, "the document is larger than BSON holds");
  }
  types::storeLe<int32_t>(out.data() + start, static_cast<int32_t>(len));
  return {};
}

Result<void> writeBsonObject(std::string& out, const utils::json::Value& v, std::string* why) {
  const size_t start = out.size();
  out.append(4, '\0');
  for (const auto& m : v.members()) ORV_TRY(writeBsonValue(out, m.key, m.value, why));
  return finishDocument(out, start, why);
}

Result<void> writeBsonArray(std::string& out, const utils::json::Value& v, std::string* why) {
  const size_t start = out.size();
  out.append(4, '\0');
  size_t index = 0;
  for (const auto& item : v.items()) {
    char name[24];
    auto r = std::to_chars(name, name + sizeof(name), index++);
    ORV_TRY(writeBsonValue(out, std::string_view(name, r.ptr), item, why));
  }
  return finishDocument(out, start, why);
}

}  // namespace

namespace {

// The texts of the non-finite form; what each stands for is nonFiniteText's
// inverse.
constexpr std::string_view kNaNText = "NaN";
constexpr std::string_view kInfinityText = "Infinity";
constexpr std::string_view kMinusInfinityText = "-Infinity";

std::optional<double> nonFiniteOfText(std::string_view text) {
  if (text == kNaNText) return std::numeric_limits<double>::quiet_NaN();
  if (text == kInfinityText) return std::numeric_limits<double>::infinity();
  if (text == kMinusInfinityText) return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

}  // namespace

void appendNonFiniteDouble(std::string& out, double d) {
  out += "{\"";
  out += kNonFiniteMember;
  out += "\":\"";
  out += std::isnan(d) ? kNaNText : d < 0 ? kMinusInfinityText : kInfinityText;
  out += "\"}";
}

std::optional<double> nonFiniteDouble(const utils::json::Value& v) {
  if (!v.isObject() || v.members().size() != 1) return std::nullopt;
  const auto& member = v.members().front();
  if (member.key != kNonFiniteMember || !member.value.isString()) return std::nullopt;
  return nonFiniteOfText(member.value.asString());
}

bool isNonFiniteForm(std::string_view doc) {
  auto d = BsonDocument::init(doc);
  if (!d) return false;
  ElementReader reader = d->elements();
  auto first = reader.next();
  if (!first || !*first || (*first)->name != kNonFiniteMember) return false;
  const auto* text = (*first)->value.getIf<std::string_view>();
  if (text == nullptr || !nonFiniteOfText(*text)) return false;
  auto second = reader.next();
  return second && !*second;
}

void appendJsonEscaped(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, from, i - from);
    from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, from, text.size() - from);
}

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendJsonEscaped(out, text);
  out.push_back('"');
}

void appendPlainDouble(std::string& out, double d) {
  // Fixed notation of the smallest double needs about 330 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

Result<std::string> toJson(std::string_view bson) {
  auto doc = BsonDocument::init(bson);
  if (!doc) return fail(doc.error());
  std::string out;
  ORV_TRY(writeDocument(out, *doc, 1));
  return out;
}

Result<std::string> toJsonArray(std::string_view bson) {
  std::string out = "[";
  size_t offset = 0;
  bool first = true;
  while (bson.size() - offset >= 4) {
    const int32_t len = types::loadLe<int32_t>(bson.data() + offset);
    if (len < 5 || static_cast<size_t>(len) > bson.size() - offset) break;
    auto doc = BsonDocument::init(bson.substr(offset, static_cast<size_t>(len)));
    if (!doc) return fail(doc.error());
    if (!first) out.push_back(',');
    first = false;
    ORV_TRY(writeDocument(out, *doc, 1));
    offset += static_cast<size_t>(len);
  }
  out.push_back(']');
  return out;
}

utils::json::ParseOptions documentFormOptions() {
  utils::json::ParseOptions options;
  options.max_depth = kMaxJsonNestingDepth;
  // Kept, to be refused with the field's name once the document is built.
  options.reject_duplicate_keys = false;
  return options;
}

Result<void> checkDocumentForm(std::string_view doc, std::string* why) {
  auto fault = document::findFault(doc);
  if (!fault) return {};
  return refuse(why, fault->error, std::move(fault->what));
}

Result<std::string> fromJson(std::string_view json, std::string* why) {
  auto v = utils::json::parseDetailed(json, documentFormOptions());
  if (!v) {
    const Error e = v.error().error;
    if (e == Error::NestingTooDeep) {
      return refuse(why, e,
                    "documents and arrays nest deeper than " +
                        std::to_string(document::kMaxNestingDepth) + " levels");
    }
    return refuse(why, e,
                  "the text is not JSON: " + std::string(v.error().reason) + " at byte " +
                      std::to_string(v.error().offset));
  }
  if (!v->isObject()) return refuse(why, Error::InvalidJson, "the text is not a JSON object");
  std::string out;
  ORV_TRY(writeBsonObject(out, *v, why));
  // One level deeper than a document nests is read for the non-finite
  // form only; a name held twice is refused here, naming it.
  ORV_TRY(checkDocumentForm(out, why));
  return out;
}

}  // namespace bson::json_interop
