#pragma once
// JSON text to a tree of values and back (RFC 8259).
//
// The reader is strict: it accepts exactly one JSON value surrounded by
// optional whitespace, requires well-formed UTF-8, rejects control characters
// inside strings, lone UTF-16 surrogate escapes, leading zeros and trailing
// text, and bounds nesting depth so that hostile input cannot exhaust the
// stack. Numbers keep their source text, so a caller can re-emit a number
// exactly or read it with its own rules (big integers, decimal types).
//
// The writer always produces valid JSON: it escapes quotes, backslashes and
// control characters, replaces bytes that are not valid UTF-8 with U+FFFD,
// and writes non-finite doubles as null.
//
// Thread-safety: values are plain data; distinct values may be used from
// distinct threads, one value must not be mutated while another thread reads
// it. The free functions keep no state.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/utils/error.h"

namespace utils::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// How a number literal reads.
enum class NumberKind : uint8_t {
  // No fraction and no exponent, and it fits a signed 64-bit integer.
  Int,
  // Anything else whose value is a finite double (an underflow reads as 0).
  Float,
  // An integer literal beyond the signed 64-bit range, or a literal whose
  // magnitude overflows a double. Its text is still kept; asDouble() gives
  // the nearest double (possibly infinite).
  OutOfRange,
};

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // A null value.
  Value() = default;
  // Only a real bool: an int or a pointer must not silently become one.
  template <typename B>
    requires std::same_as<B, bool>
  explicit Value(B b) : data_(b) {}
  explicit Value(std::string s);

  static Value null();
  static Value boolean(bool b);
  static Value string(std::string_view s);
  static Value integer(int64_t i);
  // A non-finite double becomes a number that the writer emits as null.
  static Value number(double d);
  // A number given by its literal text. Fails with InvalidNumber when the
  // text is not a JSON number literal.
  static Result<Value> numberFromText(std::string_view text);
  static Value array();
  static Value object();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  // A number that reads as a signed 64-bit integer (NumberKind::Int).
  bool isInt() const { return isNumber() && num().kind == NumberKind::Int; }

  // REQUIRES: the value has the kind the accessor names (asserted).
  bool asBool() const;
  NumberKind numberKind() const;
  // The integer of an Int number.
  // REQUIRES: isInt().
  int64_t asInt() const;
  // Any number as the nearest double.
  double asDouble() const;
  // The number's literal: the source text for parsed numbers, the shortest
  // round-trip text for built ones.
  const std::string& numberText() const;
  const std::string& asString() const;
  const Array& items() const;
  Array& items();
  const Object& members() const;
  Object& members();

  // The first member named `key`, or nullptr (also when this is not an
  // object). The pointer is valid until the object is next modified.
  const Value* find(std::string_view key) const;

  // REQUIRES: isArray(). Appends an element.
  void push(Value v);
  // REQUIRES: isObject(). Appends a member without looking for an existing
  // one of the same name.
  void add(std::string key, Value v);

 private:
  struct Number {
    NumberKind kind = NumberKind::Int;
    int64_t i = 0;
    double d = 0;
    std::string text;
  };

  explicit Value(Array a);
  explicit Value(Object o);
  explicit Value(Number n);
  const Number& num() const;

  friend class Parser;

  // Alternative order matches Kind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
};

// Defined once Member is complete: building the variant needs every
// alternative's full type (clang insists).
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(Number n) : data_(std::move(n)) {}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return Value(b); }
inline Value Value::string(std::string_view s) { return Value(std::string(s)); }
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted. The reader recurses per
  // level, so this bounds its stack use; 256 levels is far beyond any
  // document this system exchanges.
  size_t max_depth = 256;
  // When true, an object that names one key twice fails the parse with
  // DuplicateField. When false, every member is kept in order and find()
  // returns the first; callers that must not guess which one wins turn this
  // on.
  bool reject_duplicate_keys = false;
  // The most memory the tree may take, as the reader counts it while it
  // builds it: each value's node, the room its arrays and objects have
  // grown to, the heap blocks of strings, keys and number texts, and the
  // key set that finds duplicates in large objects. A text whose tree would
  // take more fails with ValueTooLarge as soon as it passes the bound, so a
  // caller that reads texts of strangers bounds what their parse costs
  // (small values in arrays take some tens of times their text).
  size_t max_bytes = SIZE_MAX;
};

// Why a parse failed: the error (InvalidJson for syntax, InvalidUtf8 for bad
// byte sequences, InvalidNumber for a malformed number, DuplicateField,
// NestingTooDeep for nesting beyond max_depth, ValueTooLarge for a tree
// beyond max_bytes), the byte offset where it was found,
// and a short fixed English reason for logs and client messages.
struct ParseFailure {
  Error error;
  size_t offset;
  std::string_view reason;
};

// Parses one JSON text. On failure nothing is returned but the reason.
std::expected<Value, ParseFailure> parseDetailed(std::string_view text,
                                                 const ParseOptions& options = {});
// As parseDetailed, keeping only the error.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Appends `s` as a quoted JSON string.
void appendString(std::string& out, std::string_view s);
// Appends the value as compact JSON (no whitespace).
void append(std::string& out, const Value& v);
// The value as compact JSON.
std::string serialize(const Value& v);

// Builds compact JSON text in order, inserting the separators. Misuse (a
// value where a key is due, unbalanced ends) is a programming error and
// asserted.
class Writer {
 public:
  Writer() = default;

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // The key of the next member. REQUIRES: inside an object, no pending key.
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(int64_t i);
  Writer& unsignedInteger(uint64_t u);
  // Shortest round-trip text, with ".0" added to integral values so that
  // the text reads back as a float; NaN and infinities are written as null.
  Writer& number(double d);
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);

  const std::string& text() const { return out_; }
  // Moves the text out; the writer is empty afterwards.
  std::string take();

 private:
  struct Frame {
    bool object;
    bool first;
  };

  void beforeValue();

  std::string out_;
  std::vector<Frame> open_;
  bool key_pending_ = false;
};

}  // namespace utils::json
