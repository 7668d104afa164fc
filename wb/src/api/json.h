#pragma once
// The one writer of the API's JSON replies. Every reply record and row
// record offers `void writeJson(std::string& out) const`, which writes its
// members in declaration order through ObjectWriter; serialize() turns a
// record, or a list of records or strings, into the body text.
//
// Rules shared by every reply: no whitespace between tokens; an absent
// optional member is left out (never written as null); strings escape the
// quotation mark, the backslash, tab, line feed and carriage return with two
// characters and every other byte below 0x20 as "\u00xx"; bytes that are not
// well-formed UTF-8 are replaced by U+FFFD, so stored data can never make a
// reply that is not JSON; floats are written with exactly two decimals (0 when
// the text would exceed 32 characters, null when not finite).
//
// Thread-safety: stateless; safe from every thread at once.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api::json {

// Appends `s` as one quoted, escaped JSON string.
void writeString(std::string& out, std::string_view s);
// Appends a signed or unsigned integer in decimal.
void writeInt(std::string& out, int64_t v);
void writeUint(std::string& out, uint64_t v);
// Appends `v` with two decimals ("12.50"), "0" when longer than 32
// characters, "null" when not finite.
void writeFixed2(std::string& out, double v);

// Writes one JSON object member by member: opens with "{" on construction,
// closes with "}" on end() (or destruction).
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);
  ~ObjectWriter() { end(); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  ObjectWriter& str(std::string_view key, std::string_view v);
  ObjectWriter& optStr(std::string_view key, const std::optional<std::string>& v);
  ObjectWriter& boolean(std::string_view key, bool v);
  ObjectWriter& integer(std::string_view key, int64_t v);
  ObjectWriter& uinteger(std::string_view key, uint64_t v);
  ObjectWriter& fixed2(std::string_view key, double v);
  // Writes the key and returns the buffer for the caller to append exactly
  // one JSON value (a nested record or list).
  std::string& key(std::string_view key);
  void end();

 private:
  std::string& out_;
  bool first_ = true;
  bool open_ = true;
};

template <class T>
concept JsonRecord = requires(const T& t, std::string& out) { t.writeJson(out); };

template <JsonRecord T>
void writeValue(std::string& out, const T& v) {
  v.writeJson(out);
}
inline void writeValue(std::string& out, const std::string& v) { writeString(out, v); }

template <class T>
void writeValue(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  bool first = true;
  for (const T& v : list) {
    if (!first) out.push_back(',');
    first = false;
    writeValue(out, v);
  }
  out.push_back(']');
}

// The JSON text of a record or a list.
template <class T>
std::string serialize(const T& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

}  // namespace api::json
