/*
 * Parses JSON text into a tree of Values and writes trees, or values given one by one, as compact
 * JSON. Parser descends recursively with one cursor, pos_, and counts the tree's memory in used_;
 * a step that fails records the reason in failure_ and returns false, which unwinds the whole
 * parse. Numbers keep their literal text beside the converted values, and append() writes that
 * text back. Writer reuses append() and appendString(), and keeps a stack of open containers to
 * place the commas, so its calls must come in document order.
 */
#include "lib/utils/json.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "lib/utils/utf8.h"

namespace utils::json {

namespace {

// Objects up to this size are checked for duplicate keys by a linear scan;
// beyond it a hash set keeps the check linear overall.
constexpr size_t kLinearDuplicateScan = 16;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the number literal starting at `pos`, or npos when the bytes
// there do not follow the JSON number grammar.
size_t scanNumber(std::string_view s, size_t pos) {
  size_t i = pos;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
  // A leading zero stands alone. For "01" the scan ends at index 1: parseNumber then rejects the
  // digit that follows, and numberFromText sees an end short of the text's length.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i;
}

// For a literal whose double conversion is out of range: true when its
// magnitude is too large (overflow), false when too small (underflow).
// REQUIRES: `lit` follows the number grammar.
bool literalOverflows(std::string_view lit) {
  size_t i = lit[0] == '-' ? 1 : 0;
  // Decimal exponent of the first non-zero digit, relative to the point.
  int64_t int_digits = 0;
  int64_t leading_frac_zeros = 0;
  bool seen_nonzero = false;
  while (i < lit.size() && isDigit(lit[i])) {
    if (lit[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
    ++i;
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    while (i < lit.size() && isDigit(lit[i])) {
      if (!seen_nonzero) {
        if (lit[i] != '0') {
          seen_nonzero = true;
        } else {
          ++leading_frac_zeros;
        }
      }
      ++i;
    }
  }
  // Only zeros were written, so the value is zero whatever the exponent says, as in "0e999".
  if (!seen_nonzero) return false;
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    // The index moves past the sign in the same expression that tests it; the grammar guarantees a
    // digit after it.
    if (lit[i] == '+' || lit[i] == '-') neg = lit[i++] == '-';
    // Saturate: any exponent this large decides the answer by its sign.
    constexpr int64_t kCap = int64_t{1} << 40;
    while (i < lit.size()) {
      // Clamping after each digit keeps the product near 1.1e13, so int64_t cannot overflow
      // however long the exponent is.
      exp = std::min(exp * 10 + (lit[i] - '0'), kCap);
      ++i;
    }
    if (neg) exp = -exp;
  }
  // With m = magnitude + exp, the value lies from 10^(m-1) up to 10^m. "123.4e310" gives 3 + 310 =
  // 313, an overflow; "0.001e-400" gives -2 - 400 = -402, an underflow. The sign of m is enough
  // because only literals already found out of range get here, so m is far from 0.
  int64_t magnitude = int_digits > 0 ? int_digits : -leading_frac_zeros;
  return magnitude + exp > 0;
}

// Reads a literal as a double with the out-of-range cases resolved: overflow
// gives an infinity (returned with ok == false), underflow gives a signed
// zero (ok == true).
double literalToDouble(std::string_view lit, bool* finite) {
  double d = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  *finite = true;
  // from_chars reports overflow and underflow with the same code and leaves d unchanged, so the
  // literal itself has to tell them apart. "-1e400" becomes minus infinity and "-1e-400" becomes
  // -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    bool neg = lit[0] == '-';
    if (literalOverflows(lit)) {
      *finite = false;
      d = std::numeric_limits<double>::infinity();
    } else {
      d = 0.0;
    }
    if (neg) d = -d;
  }
  return d;
}

// Gives the shortest text that reads back as the same double: 5.0 yields "5" and then "5.0", while
// 1e30 yields "1e+30" and stays as it is. REQUIRES: d is finite; an infinity would come out as
// "inf.0", so the callers test std::isfinite first.
std::string formatDouble(double d) {
  std::array<char, 32> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string s(buf.data(), r.ptr);
  // Keep the float-ness visible so the text reads back as a float.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Holds the state of one parse and is meant for a single run(). When a parsing step returns false,
// failure_ is already set and the step's output may be half filled; run() then drops the tree and
// returns failure_.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : s_(text), options_(options) {}

  std::expected<Value, ParseFailure> run() {
    Value v;
    skipSpace();
    if (!parseValue(v, 0)) return std::unexpected(failure_);
    skipSpace();
    // For "1 2" the cursor stands at 2 here, so the reported offset is the start of the second
    // value.
    if (pos_ != s_.size()) {
      fail(Error::InvalidJson, "unexpected text after the value");
      return std::unexpected(failure_);
    }
    return v;
  }

  // Shared with Value::numberFromText. REQUIRES: `lit` has passed scanNumber, because
  // literalOverflows indexes it without checking the grammar again.
  static void readNumber(std::string_view lit, Value::Number& n) {
    n.text.assign(lit);
    bool integral = lit.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
      // "-0" is read here as the Int 0, so i and d lose the sign and only the text keeps it.
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n.i);
      if (r.ec == std::errc()) {
        n.kind = NumberKind::Int;
        n.d = static_cast<double>(n.i);
        return;
      }
    }
    bool finite = true;
    n.d = literalToDouble(lit, &finite);
    // An integral literal reaches this line only when it does not fit int64_t: 9223372036854775808
    // becomes OutOfRange with d = 2^63 and i left at 0. "1e400" is OutOfRange with an infinite d,
    // and "1e-400" is Float with d = 0.
    n.kind = integral || !finite ? NumberKind::OutOfRange : NumberKind::Float;
  }

 private:
  bool fail(Error e, std::string_view reason) {
    // The offset is wherever pos_ stands now, so callers leave or put the cursor at the culprit
    // before failing. `reason` is kept as a view that outlives the parser, so it must be a string
    // literal.
    failure_ = ParseFailure{e, pos_, reason};
    return false;
  }

  // Counts `bytes` more of the tree against max_bytes.
  bool charge(size_t bytes) {
    // Nothing is given back: the key set of a finished object stays counted after it is freed.
    used_ += bytes;
    if (used_ > options_.max_bytes) return fail(Error::ValueTooLarge, "value too large");
    return true;
  }
  // The heap block of `s`, when its text does not fit inside it.
  static size_t heapBytes(const std::string& s) {
    // The capacity of an empty string is the size of its inline buffer, 15 in 64-bit libstdc++. A
    // string of capacity 30 then counts 30 + 1 for the terminator + 16 = 47 bytes.
    static const size_t kInline = std::string().capacity();
    return s.capacity() > kInline ? s.capacity() + 1 + kAllocatorOverhead : 0;
  }
  // The room a vector of `T` grows by when an element is added to `v`
  // (libstdc++ doubles it, from 1).
  template <typename T>
  bool chargeGrowth(const std::vector<T>& v) {
    if (v.size() < v.capacity()) return true;
    // Only the added room is charged, since the rest was charged by earlier growth: going from 4
    // to 8 elements counts 4 * sizeof(T) + 16. This must run before push_back, while size and
    // capacity still show that the vector is full.
    return charge((v.capacity() == 0 ? 1 : v.capacity()) * sizeof(T) + kAllocatorOverhead);
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // substr clips at the end of the text, so a cut-off "tru" compares unequal instead of being
    // read past its end.
    if (s_.substr(pos_, word.size()) != word) {
      return fail(Error::InvalidJson, "invalid literal");
    }
    pos_ += word.size();
    return true;
  }

  // parseValue, parseObject and parseArray recurse once per nesting level,
  // on server threads with modest stacks: whatever they do that is not the
  // recursion itself runs out of line, so that its temporaries do not
  // enlarge every level's frame.
  bool parseValue(Value& out, size_t depth) {
    // `depth` is the number of containers already open, so only entering another one raises it;
    // scalars are accepted at any depth the containers reached.
    if (pos_ < s_.size() && s_[pos_] == '{') return parseObject(out, depth + 1);
    if (pos_ < s_.size() && s_[pos_] == '[') return parseArray(out, depth + 1);
    return parseScalar(out);
  }

  [[gnu::noinline]] bool parseScalar(Value& out) {
    if (pos_ >= s_.size()) return fail(Error::InvalidJson, "unexpected end of text");
    switch (s_[pos_]) {
      case '"': {
        std::string str;
        // Only the heap block is charged here. The node itself lies in its parent's vector, which
        // chargeGrowth counts, or is the root, which used_ starts with.
        if (!parseString(str) || !charge(heapBytes(str))) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        out = Value(true);
        return literal("true");
      case 'f':
        out = Value(false);
        return literal("false");
      case 'n':
        out = Value();
        return literal("null");
      default:
        return parseNumber(out);
    }
  }

  bool parseNumber(Value& out) {
    size_t end = scanNumber(s_, pos_);
    if (end == std::string_view::npos) {
      // Text that starts like a number, such as "1." or "-x", is a malformed number; anything
      // else, such as "x" or the ']' after a trailing comma, is a syntax error.
      if (pos_ < s_.size() && (s_[pos_] == '-' || isDigit(s_[pos_]))) {
        return fail(Error::InvalidNumber, "malformed number");
      }
      return fail(Error::InvalidJson, "unexpected character");
    }
    // "01" and "-01": the grammar stops after the zero; a digit right after
    // it is a leading zero, not a second value.
    if (end < s_.size() && isDigit(s_[end])) {
      return fail(Error::InvalidNumber, "leading zero in number");
    }
    Value::Number n;
    readNumber(s_.substr(pos_, end - pos_), n);
    if (!charge(heapBytes(n.text))) return false;
    out = Value(std::move(n));
    pos_ = end;
    return true;
  }

  // Appends the decoded text to `out` and leaves the cursor after the closing quote. REQUIRES:
  // pos_ is at the opening quote, which both callers have checked.
  [[gnu::noinline]] bool parseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      size_t run = pos_;
      while (run < s_.size()) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative
        // and take them for control characters.
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      // Copies a run of plain ASCII at once. Whatever stopped the run is handled below, and each
      // such branch either returns or moves the cursor on, so the loop cannot stall.
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return fail(Error::InvalidJson, "unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail(Error::InvalidJson, "control character in string");
      if (c >= 0x80) {
        size_t n = utf8::sequenceLength(s_, pos_);
        if (n == 0) return fail(Error::InvalidUtf8, "invalid UTF-8 in string");
        out.append(s_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      if (!parseEscape(out)) return false;
    }
  }

  bool readHex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return fail(Error::InvalidJson, "truncated \\u escape");
    cp = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexDigit(s_[pos_ + k]);
      if (h < 0) return fail(Error::InvalidJson, "invalid \\u escape");
      // For "00e9" cp goes 0, 0, 14, 233. The cursor moves only after four good digits, so a
      // failure points at the first of them.
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  // At a backslash: decodes one escape into `out`.
  bool parseEscape(std::string& out) {
    ++pos_;
    if (pos_ >= s_.size()) return fail(Error::InvalidJson, "unterminated string");
    char e = s_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default:
        // Steps back so that the reported offset is the unknown escape letter, not the character
        // after it.
        --pos_;
        return fail(Error::InvalidJson, "invalid escape");
    }
    uint32_t cp = 0;
    if (!readHex4(cp)) return false;
    // A proper pair is consumed whole by the branch below, so a low half seen here has no high
    // half before it.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail(Error::InvalidJson, "unpaired low surrogate escape");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate only means something joined with the low half that
      // must follow; alone it would make invalid UTF-8.
      if (s_.substr(pos_, 2) != "\\u") {
        return fail(Error::InvalidJson, "unpaired high surrogate escape");
      }
      pos_ += 2;
      uint32_t lo = 0;
      if (!readHex4(lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) {
        return fail(Error::InvalidJson, "unpaired high surrogate escape");
      }
      // Each half carries 10 bits above the 0x10000 base. For D83D and DE00: 0x3D << 10 is 0xF400,
      // the low half adds 0x200, and the sum is 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    utf8::append(out, cp);
    return true;
  }

  bool parseArray(Value& out, size_t depth) {
    // Checked before the bracket is consumed, so the offset names the bracket that went too deep.
    // With max_depth = 2, "[[1]]" parses and "[[[1]]]" fails at offset 2; with 0 only scalars are
    // accepted.
    if (depth > options_.max_depth) return fail(Error::NestingTooDeep, "nesting too deep");
    ++pos_;
    Value::Array items;
    skipSpace();
    // The empty array is settled before the loop, where a value is required on every turn. That is
    // how "[1,]" is rejected: after the comma, parseValue meets ']' and fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      skipSpace();
      Value item;
      // The element is parsed into a local and its slot charged before the vector grows, so the
      // bound is tested ahead of the allocation.
      if (!parseValue(item, depth) || !chargeGrowth(items)) return false;
      items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return fail(Error::InvalidJson, "unterminated array");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != ']') return fail(Error::InvalidJson, "expected ',' or ']'");
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
  }

  bool parseObject(Value& out, size_t depth) {
    if (depth > options_.max_depth) return fail(Error::NestingTooDeep, "nesting too deep");
    ++pos_;
    Value::Object members;
    std::unordered_set<std::string> seen;  // used only for large objects
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(members));
      return true;
    }
    for (;;) {
      skipSpace();
      // This also rejects a trailing comma, as in {"a":1,}, because a comma leads straight back
      // here.
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return fail(Error::InvalidJson, "expected a string key");
      }
      size_t key_pos = pos_;
      std::string key;
      if (!parseString(key) || !charge(heapBytes(key))) return false;
      if (options_.reject_duplicate_keys && isDuplicate(members, seen, key)) {
        // Rewinds to the opening quote of the repeated key, which becomes the reported offset.
        pos_ = key_pos;
        return fail(Error::DuplicateField, "duplicate key");
      }
      if (used_ > options_.max_bytes) return false;  // the key set passed the bound
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail(Error::InvalidJson, "expected ':'");
      ++pos_;
      skipSpace();
      Value v;
      if (!parseValue(v, depth) || !chargeGrowth(members)) return false;
      members.push_back(Member{std::move(key), std::move(v)});
      skipSpace();
      if (pos_ >= s_.size()) return fail(Error::InvalidJson, "unterminated object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != '}') return fail(Error::InvalidJson, "expected ',' or '}'");
      ++pos_;
      out = Value(std::move(members));
      return true;
    }
  }

  // Also counts the key set's entries against max_bytes (a failure shows in
  // used_, and the caller ends the parse).
  [[gnu::noinline]] bool isDuplicate(const Value::Object& members,
                                     std::unordered_set<std::string>& seen,
                                     const std::string& key) {
    // `members` holds only the members before this key, so the scan makes at most 15 comparisons,
    // for the 16th key.
    if (members.size() < kLinearDuplicateScan) {
      for (const Member& m : members) {
        if (m.key == key) return true;
      }
      return false;
    }
    // An entry: its block (the key, the next pointer, the cached hash, the
    // allocator's header), the key's own block, about two bucket pointers.
    auto entryBytes = [](const std::string& k) {
      // With 64-bit libstdc++ a short key counts 32 + 16 + 16 + 0 + 16 = 80 bytes.
      return sizeof(std::string) + 2 * sizeof(void*) + kAllocatorOverhead + heapBytes(k) +
             2 * sizeof(void*);
    };
    // The 17th key is the first to get here and finds the set empty, so the 16 earlier keys are
    // copied in first. From then on the set keeps pace with `members`, and each new key costs one
    // insertion.
    if (seen.empty()) {
      for (const Member& m : members) {
        seen.insert(m.key);
        (void)charge(entryBytes(m.key));  // a failure shows in used_
      }
    }
    if (!seen.insert(key).second) return true;
    (void)charge(entryBytes(key));  // a failure shows in used_
    return false;
  }

  // What an allocator adds to each block, at least.
  static constexpr size_t kAllocatorOverhead = 16;

  // The tree copies what it keeps, so the text has to outlive the parse but not the resulting
  // Value.
  std::string_view s_;
  // Held by reference: the options must outlive the parser, which parseDetailed ensures by using a
  // temporary parser.
  const ParseOptions& options_;
  // Stays at or below s_.size(); substr would throw for a larger position.
  size_t pos_ = 0;
  size_t used_ = sizeof(Value);  // the root
  ParseFailure failure_{Error::InvalidJson, 0, ""};
};

Value Value::integer(int64_t i) {
  Number n;
  n.kind = NumberKind::Int;
  n.i = i;
  // Beyond 2^53 the double may be rounded: 9007199254740993 gives 9007199254740992.0, while i and
  // the text stay exact.
  n.d = static_cast<double>(i);
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), i);
  n.text.assign(buf.data(), r.ptr);
  return Value(std::move(n));
}

Value Value::number(double d) {
  Number n;
  // Kept even when d is not finite, so asDouble() still returns the NaN or infinity that the
  // writer shows as null.
  n.d = d;
  if (std::isfinite(d)) {
    n.kind = NumberKind::Float;
    n.text = formatDouble(d);
  } else {
    // No JSON literal exists; an empty text makes the writer emit null.
    n.kind = NumberKind::OutOfRange;
  }
  return Value(std::move(n));
}

Result<Value> Value::numberFromText(std::string_view text) {
  // The literal must fill the whole text: "12 " ends at 2 of 3 and fails, as surrounding
  // whitespace is not skipped here.
  if (text.empty() || scanNumber(text, 0) != text.size()) return fail(Error::InvalidNumber);
  Number n;
  Parser::readNumber(text, n);
  return Value(std::move(n));
}

const Value::Number& Value::num() const {
  assert(isNumber());
  // With asserts compiled out, a wrong kind makes std::get throw std::bad_variant_access; the
  // other accessors that use std::get behave the same.
  return std::get<Number>(data_);
}

bool Value::asBool() const {
  assert(isBool());
  return std::get<bool>(data_);
}

NumberKind Value::numberKind() const { return num().kind; }

int64_t Value::asInt() const {
  // num() checks only that this is a number. For a parsed Float, i is still its initial 0, so
  // callers test isInt() first.
  assert(isInt());
  return num().i;
}

double Value::asDouble() const { return num().d; }

const std::string& Value::numberText() const { return num().text; }

const std::string& Value::asString() const {
  assert(isString());
  return std::get<std::string>(data_);
}

const Value::Array& Value::items() const {
  assert(isArray());
  return std::get<Array>(data_);
}

Value::Array& Value::items() {
  assert(isArray());
  return std::get<Array>(data_);
}

const Value::Object& Value::members() const {
  assert(isObject());
  return std::get<Object>(data_);
}

Value::Object& Value::members() {
  assert(isObject());
  return std::get<Object>(data_);
}

// Scans the members in order, so a lookup costs time in proportion to the object's size. A member
// whose value is null gives a pointer to a Null value, unlike a missing key, which gives nullptr.
const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  for (const Member& m : std::get<Object>(data_)) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

void Value::push(Value v) { items().push_back(std::move(v)); }

void Value::add(std::string key, Value v) {
  members().push_back(Member{std::move(key), std::move(v)});
}

std::expected<Value, ParseFailure> parseDetailed(std::string_view text,
                                                 const ParseOptions& options) {
  return Parser(text, options).run();
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  auto r = parseDetailed(text, options);
  if (!r) return fail(r.error().error);
  return std::move(*r);
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    // Runs that need no escaping are copied whole; the byte that ended the run is handled below.
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8::sequenceLength(s, i);
      if (n == 0) {
        // Keep the output valid UTF-8 whatever bytes a caller hands in.
        out.append("\\ufffd");
        // Skips only the one bad byte, so valid text after it survives: the bytes 61 FF 62 come
        // out as a, the escape, then b.
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// Recurses once per nesting level. max_depth limits that depth for parsed trees only; a tree built
// with push() and add() is as deep as its builder made it.
void append(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out.append("null");
      return;
    case Kind::Bool:
      out.append(v.asBool() ? "true" : "false");
      return;
    case Kind::Number:
      // An empty text marks a non-finite double from Value::number. A parsed "1e400" has its text
      // and is written back unchanged, although its double is infinite.
      out.append(v.numberText().empty() ? std::string_view("null")
                                        : std::string_view(v.numberText()));
      return;
    case Kind::String:
      appendString(out, v.asString());
      return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        append(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, m.key);
        out.push_back(':');
        append(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string serialize(const Value& v) {
  std::string out;
  append(out, v);
  return out;
}

// Runs before every value is written, containers included, and settles what must precede it. At
// the top level that is nothing, and a second value trips the assert. In an object, key() has
// already written the comma and the colon, so only the pending flag is cleared. In an array, a
// comma goes before each element but the first.
void Writer::beforeValue() {
  if (open_.empty()) {
    assert(out_.empty() && "a JSON text holds one top-level value");
    return;
  }
  Frame& f = open_.back();
  if (f.object) {
    assert(key_pending_ && "a member value needs its key first");
    key_pending_ = false;
    return;
  }
  if (!f.first) out_.push_back(',');
  f.first = false;
}

Writer& Writer::beginObject() {
  // Must come before the new frame is pushed: the separator belongs to the parent, whose frame is
  // still on top.
  beforeValue();
  out_.push_back('{');
  open_.push_back(Frame{true, true});
  return *this;
}

Writer& Writer::endObject() {
  // The pending-key test stops an object from closing right after a key, which would leave "a":
  // without a value.
  assert(!open_.empty() && open_.back().object && !key_pending_);
  open_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  open_.push_back(Frame{false, true});
  return *this;
}

Writer& Writer::endArray() {
  // No pending-key test is needed, because beginArray() cleared the flag and key() is not allowed
  // inside an array.
  assert(!open_.empty() && !open_.back().object);
  open_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  assert(!open_.empty() && open_.back().object && !key_pending_);
  Frame& f = open_.back();
  // The comma between members is written here, since beforeValue() adds none inside an object.
  if (!f.first) out_.push_back(',');
  f.first = false;
  appendString(out_, k);
  out_.push_back(':');
  key_pending_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
  return *this;
}

Writer& Writer::integer(int64_t i) {
  beforeValue();
  // 24 characters are enough: the longest int64_t text, -9223372036854775808, has 20.
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), i);
  out_.append(buf.data(), r.ptr);
  return *this;
}

Writer& Writer::unsignedInteger(uint64_t u) {
  beforeValue();
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), u);
  out_.append(buf.data(), r.ptr);
  return *this;
}

Writer& Writer::number(double d) {
  beforeValue();
  if (std::isfinite(d)) {
    out_.append(formatDouble(d));
  } else {
    out_.append("null");
  }
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::value(const Value& v) {
  // The whole subtree counts as one value of the open container; append() writes its inner
  // separators itself and leaves open_ alone.
  beforeValue();
  append(out_, v);
  return *this;
}

std::string Writer::take() {
  std::string s = std::move(out_);
  // A moved-from string has an unspecified content, and beforeValue() relies on out_ being empty
  // at the start of a new text. Resetting open_ and the flag lets the writer start afresh even if
  // containers were left open; the text returned is complete only if they were closed first.
  out_.clear();
  open_.clear();
  key_pending_ = false;
  return s;
}

}  // namespace utils::json
