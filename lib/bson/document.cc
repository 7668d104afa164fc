/*
 * Reads, builds and checks BSON documents kept as plain bytes, with no parsed tree, so a lookup
 * walks the elements from the front. ElementReader and the free readValue and skipValue rest on
 * valueSize, which bounds a value before decodeChecked touches it. Strings, binaries and embedded
 * documents come out as views into the source bytes, which must outlive them. Building goes
 * through put, which appends to an owned buffer and copies borrowed bytes first. The readers
 * notice faults only in what they pass, whereas findFault walks the whole document recursively.
 */
#include "lib/bson/document.h"

#include <array>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace bson::document {

using types::TypeTag;
using utils::Error;
using utils::fail;
using utils::Result;

namespace {

constexpr size_t kMaxDocumentSize = std::numeric_limits<int32_t>::max();

// Checks the header of a document that starts `data`, and returns its
// declared length.
Result<size_t> checkedLength(std::string_view data) {
  // The smallest document is five bytes, a 4-byte length and the final 0. Data beyond the declared
  // length is accepted: with 20 bytes of data and a length of 12 the result is 12, and the callers
  // cut off the rest. Neither the final 0 nor the elements are looked at.
  if (data.size() < 5) return fail(Error::UnexpectedEof);
  int32_t n = types::loadLe<int32_t>(data.data());
  if (n < 5 || static_cast<size_t>(n) > data.size()) return fail(Error::MalformedDocument);
  return static_cast<size_t>(n);
}

// The number of bytes the value of type `tag` at `pos` occupies, after
// checking that all of them lie inside `data`. The single place where value
// sizes and their bounds are decided, shared by skipping and decoding.
Result<size_t> valueSize(std::string_view data, TypeTag tag, size_t pos) {
  const size_t avail = data.size() - pos;  // pos <= data.size() always holds
  auto fixed = [&](size_t n) -> Result<size_t> {
    if (avail < n) return fail(Error::UnexpectedEof);
    return n;
  };
  auto length = [&]() -> Result<int32_t> {
    if (avail < 4) return fail(Error::UnexpectedEof);
    return types::loadLe<int32_t>(data.data() + pos);
  };
  switch (tag) {
    case TypeTag::double_:
    case TypeTag::datetime:
    case TypeTag::timestamp:
    case TypeTag::int64: return fixed(8);
    case TypeTag::int32: return fixed(4);
    case TypeTag::boolean: return fixed(1);
    case TypeTag::null: return size_t{0};
    case TypeTag::object_id: return fixed(12);
    case TypeTag::decimal128: return fixed(16);
    case TypeTag::string: {
      auto n = length();
      if (!n) return fail(n.error());
      // The length counts the terminator, so even an empty string declares 1. The string "hi"
      // declares 3 and occupies 4 + 3 = 7 bytes.
      if (*n < 1) return fail(Error::MalformedDocument);
      return fixed(4 + static_cast<size_t>(*n));
    }
    case TypeTag::document:
    case TypeTag::array: {
      // An embedded document carries its own length, which counts its
      // length prefix; anything below the five-byte minimum cannot be one.
      auto n = length();
      if (!n) return fail(n.error());
      // A negative length is refused before the cast to size_t could turn it into a huge number.
      // Lengths 0 to 4 give UnexpectedEof instead, the same error as a truncated value, so
      // valueFault reads the length again to tell the two apart.
      if (*n < 0) return fail(Error::MalformedDocument);
      if (*n < 5) return fail(Error::UnexpectedEof);
      return fixed(static_cast<size_t>(*n));
    }
    case TypeTag::binary: {
      auto n = length();
      if (!n) return fail(n.error());
      if (*n < 0) return fail(Error::MalformedDocument);
      return fixed(5 + static_cast<size_t>(*n));
    }
    case TypeTag::regex: {
      // Two zero-terminated strings with no length prefix: pattern "ab" with options "i" takes 3 +
      // 2 = 5 bytes.
      size_t end1 = data.find('\0', pos);
      if (end1 == std::string_view::npos) return fail(Error::UnexpectedEof);
      size_t end2 = data.find('\0', end1 + 1);
      if (end2 == std::string_view::npos) return fail(Error::UnexpectedEof);
      return end2 + 1 - pos;
    }
    default: return fail(Error::InvalidType);
  }
}

// Decodes a value whose `size` bytes at `p` valueSize has already checked.
Value decodeChecked(TypeTag tag, const char* p, size_t size) {
  switch (tag) {
    case TypeTag::double_: return Value(types::loadDouble(p));
    // Leaves out the 4-byte length and the terminator: a size of 7 gives a view of 2 characters.
    // The last byte is not checked to be 0 here, nor is the text checked for UTF-8.
    case TypeTag::string: return Value(std::string_view(p + 4, size - 5));
    case TypeTag::document: {
      BsonDocument d = *BsonDocument::init(std::string_view(p, size));
      return Value(std::move(d));
    }
    case TypeTag::array: return Value(*BsonArray::init(std::string_view(p, size)));
    case TypeTag::binary:
      return Value(types::Binary{std::string_view(p + 5, size - 5),
                                 static_cast<types::BinarySubtype>(p[4])});
    case TypeTag::object_id: {
      types::ObjectId id;
      std::memcpy(id.bytes.data(), p, 12);
      return Value(id);
    }
    case TypeTag::boolean: return Value(p[0] != 0);
    case TypeTag::datetime: return Value(types::DateTime{types::loadLe<int64_t>(p)});
    case TypeTag::null: return Value(types::Null{});
    case TypeTag::regex: {
      std::string_view pattern(p);  // valueSize found its terminator
      std::string_view options(p + pattern.size() + 1, size - pattern.size() - 2);
      return Value(types::Regex{pattern, options});
    }
    case TypeTag::int32: return Value(types::loadLe<int32_t>(p));
    case TypeTag::timestamp:
      return Value(types::Timestamp{types::loadLe<uint32_t>(p), types::loadLe<uint32_t>(p + 4)});
    case TypeTag::int64: return Value(types::loadLe<int64_t>(p));
    case TypeTag::decimal128: {
      types::Decimal128 d;
      std::memcpy(d.bytes.data(), p, 16);
      return Value(d);
    }
    default: break;
  }
  return Value(types::Null{});  // unreachable: valueSize refused the tag
}

}  // namespace

// Advances *pos only on success; on failure it stays at the start of the value. The result may
// hold views into data, so data has to outlive it.
Result<Value> readValue(std::string_view data, TypeTag tag, size_t* pos) {
  if (*pos > data.size()) return fail(Error::UnexpectedEof);
  auto size = valueSize(data, tag, *pos);
  if (!size) return fail(size.error());
  Value v = decodeChecked(tag, data.data() + *pos, *size);
  *pos += *size;
  return v;
}

Result<void> skipValue(std::string_view data, TypeTag tag, size_t* pos) {
  if (*pos > data.size()) return fail(Error::UnexpectedEof);
  auto size = valueSize(data, tag, *pos);
  if (!size) return fail(size.error());
  *pos += *size;
  return {};
}

TypeTag typeTagOf(ValueKind kind) {
  // Indexed by the numeric value of ValueKind, so the entries must stay in the order of its
  // enumerators, and a new kind needs its tag at the matching place.
  static constexpr TypeTag kTags[] = {
      TypeTag::double_, TypeTag::string,     TypeTag::document, TypeTag::array,
      TypeTag::binary,  TypeTag::object_id,  TypeTag::boolean,  TypeTag::datetime,
      TypeTag::null,    TypeTag::regex,      TypeTag::int32,    TypeTag::timestamp,
      TypeTag::int64,   TypeTag::decimal128,
  };
  return kTags[static_cast<size_t>(kind)];
}

// ---- ElementReader ----------------------------------------------------------

ElementReader::ElementReader(std::string_view doc) : limit_(doc.substr(0, doc.size() - 1)) {}

// A returned header must be followed by one readValue or skipValue, since pos_ is left at the
// value and another nextHeader would take value bytes for a type byte. A failure is kept in
// failed_ and returned again by later calls, so a walk cannot resume in the middle of a broken
// element.
Result<std::optional<ElementReader::Header>> ElementReader::nextHeader() {
  if (failed_) return fail(*failed_);
  if (pos_ >= limit_.size()) return std::nullopt;
  auto tag = static_cast<TypeTag>(limit_[pos_]);
  // A 0 type byte ends the walk even before the end of the limit. The bytes behind it are ignored
  // here, whereas faultIn reports this case as malformed.
  if (limit_[pos_] == 0) {
    pos_ = limit_.size();
    return std::nullopt;
  }
  size_t name_end = limit_.find('\0', pos_ + 1);
  if (name_end == std::string_view::npos) {
    failed_ = Error::UnexpectedEof;
    return fail(*failed_);
  }
  std::string_view name = limit_.substr(pos_ + 1, name_end - pos_ - 1);
  pos_ = name_end + 1;
  pending_ = tag;
  return Header{tag, name};
}

Result<Value> ElementReader::readValue() {
  // limit_ excludes the final 0, so a value whose size would reach into that byte is refused with
  // UnexpectedEof.
  auto v = document::readValue(limit_, pending_, &pos_);
  if (!v) failed_ = v.error();
  return v;
}

Result<void> ElementReader::skipValue() {
  auto r = document::skipValue(limit_, pending_, &pos_);
  if (!r) failed_ = r.error();
  return r;
}

Result<std::optional<Element>> ElementReader::next() {
  auto h = nextHeader();
  if (!h) return fail(h.error());
  if (!*h) return std::nullopt;
  auto v = readValue();
  if (!v) return fail(v.error());
  return Element{(*h)->type, (*h)->name, std::move(*v)};
}

// ---- BsonDocument: reading -------------------------------------------------------

Result<BsonDocument> BsonDocument::init(std::string_view data) {
  auto n = checkedLength(data);
  if (!n) return fail(n.error());
  BsonDocument d;
  // Borrows the caller's bytes, cut to the declared length, so they must stay valid while this
  // document or views taken from it are in use.
  d.view_ = data.substr(0, *n);
  return d;
}

Result<BsonDocument> BsonDocument::initOwned(std::string data) {
  auto n = checkedLength(data);
  if (!n) return fail(n.error());
  // Trailing bytes are dropped so that the buffer ends where the document does; put relies on this
  // when it pops the last byte as the terminator.
  data.resize(*n);
  BsonDocument d;
  d.buf_ = std::move(data);
  d.owned_ = true;
  return d;
}

// Hands the bytes to the caller and resets this document to a default one. An owned buffer is
// moved out and borrowed bytes are copied, so the result depends on no other storage.
std::string BsonDocument::release() {
  std::string out = owned_ ? std::move(buf_) : std::string(view_);
  *this = BsonDocument();
  return out;
}

ElementReader BsonDocument::elements() const { return ElementReader(data()); }

// Scans from the front and returns the first match, so a later element of the same name is not
// seen, nor is a fault behind the match. A fault before it does fail the lookup, because skipping
// needs the size of each value on the way.
Result<std::optional<Value>> BsonDocument::getField(std::string_view name) const {
  ElementReader r(data());
  while (true) {
    auto h = r.nextHeader();
    if (!h) return fail(h.error());
    if (!*h) return std::nullopt;
    if ((*h)->name == name) {
      auto v = r.readValue();
      if (!v) return fail(v.error());
      return std::optional<Value>(std::move(*v));
    }
    auto s = r.skipValue();
    if (!s) return fail(s.error());
  }
}

// Follows a dotted path one document at a time: "a.b.c" looks up "a", then "b" inside it, then "c"
// inside that. A missing step, or one that is not a document (an array included), gives nothing
// rather than an error. A name that itself contains a dot cannot be reached this way.
Result<std::optional<Value>> BsonDocument::getNestedField(std::string_view path) const {
  BsonDocument current = init(data()).value();  // a borrowed view of this document
  while (true) {
    size_t dot = path.find('.');
    if (dot == std::string_view::npos) return current.getField(path);
    auto v = current.getField(path.substr(0, dot));
    if (!v) return fail(v.error());
    if (!*v) return std::nullopt;
    const BsonDocument* sub = (*v)->getIf<BsonDocument>();
    if (sub == nullptr) return std::nullopt;
    // sub points into v, which ends with this round, so the document is copied out. The copy is
    // still a view of this document's bytes.
    current = *sub;
    path.remove_prefix(dot + 1);
  }
}

namespace {

// Runs getField and converts the value with `convert`, which returns nothing
// for a kind it does not take.
template <typename T, typename F>
Result<std::optional<T>> typedField(const BsonDocument& doc, std::string_view name, F convert) {
  auto v = doc.getField(name);
  if (!v) return fail(v.error());
  // A missing field gives nothing, while a present one of a kind that convert refuses is a
  // TypeMismatch.
  if (!*v) return std::nullopt;
  std::optional<T> out = convert(**v);
  if (!out) return fail(Error::TypeMismatch);
  return out;
}

}  // namespace

// The view points into the document's bytes, so for an owned document a later put or release can
// invalidate it. The text is not checked for UTF-8.
Result<std::optional<std::string_view>> BsonDocument::getString(std::string_view name) const {
  return typedField<std::string_view>(*this, name, [](const Value& v) {
    auto p = v.getIf<std::string_view>();
    return p ? std::optional(*p) : std::nullopt;
  });
}

// An int64 of 4294967301 (2^32 + 5) comes back as 5, without an error. Doubles are not converted
// and give TypeMismatch, unlike in Decoder::decodeInt, which accepts them.
Result<std::optional<int32_t>> BsonDocument::getInt32(std::string_view name) const {
  return typedField<int32_t>(*this, name, [](const Value& v) -> std::optional<int32_t> {
    if (auto p = v.getIf<int32_t>()) return *p;
    if (auto p = v.getIf<int64_t>()) return static_cast<int32_t>(*p);  // keeps the low 32 bits
    return std::nullopt;
  });
}

Result<std::optional<int64_t>> BsonDocument::getInt64(std::string_view name) const {
  return typedField<int64_t>(*this, name, [](const Value& v) -> std::optional<int64_t> {
    if (auto p = v.getIf<int64_t>()) return *p;
    if (auto p = v.getIf<int32_t>()) return *p;
    return std::nullopt;
  });
}

Result<std::optional<bool>> BsonDocument::getBool(std::string_view name) const {
  return typedField<bool>(*this, name, [](const Value& v) {
    auto p = v.getIf<bool>();
    return p ? std::optional(*p) : std::nullopt;
  });
}

Result<std::optional<BsonDocument>> BsonDocument::getDocument(std::string_view name) const {
  return typedField<BsonDocument>(*this, name, [](const Value& v) {
    auto p = v.getIf<BsonDocument>();
    return p ? std::optional(*p) : std::nullopt;
  });
}

// Names come in document order, repeats included, as views into the document's bytes. A broken
// element on the way fails the call and drops the names gathered so far.
Result<std::vector<std::string_view>> BsonDocument::getFieldNames() const {
  std::vector<std::string_view> names;
  ElementReader r(data());
  while (true) {
    auto h = r.nextHeader();
    if (!h) return fail(h.error());
    if (!*h) return names;
    names.push_back((*h)->name);
    auto s = r.skipValue();
    if (!s) return fail(s.error());
  }
}

// ---- BsonDocument: building ------------------------------------------------------

namespace {

// Appends the value bytes of `v` as put writes them.
void appendValueBytes(std::string& out, const Value& v) {
  // Picks the branch by the static type of the held alternative. The bytes must agree in number
  // with valueBytesSize and in layout with decodeChecked, or the document would not read back as
  // it was put.
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          types::appendLe(out, std::bit_cast<uint64_t>(x));
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          types::appendLe(out, static_cast<int32_t>(x.size() + 1));
          out.append(x);
          out.push_back('\0');
        } else if constexpr (std::is_same_v<T, BsonDocument> || std::is_same_v<T, BsonArray>) {
          out.append(x.data());
        } else if constexpr (std::is_same_v<T, types::Binary>) {
          types::appendLe(out, static_cast<int32_t>(x.data.size()));
          out.push_back(static_cast<char>(x.subtype));
          out.append(x.data);
        } else if constexpr (std::is_same_v<T, types::ObjectId> ||
                             std::is_same_v<T, types::Decimal128>) {
          out.append(reinterpret_cast<const char*>(x.bytes.data()), x.bytes.size());
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, types::DateTime>) {
          types::appendLe(out, x.ms);
        } else if constexpr (std::is_same_v<T, types::Null>) {
          // no value bytes
        } else if constexpr (std::is_same_v<T, types::Regex>) {
          out.append(x.pattern);
          out.push_back('\0');
          out.append(x.options);
          out.push_back('\0');
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
          types::appendLe(out, x);
        } else if constexpr (std::is_same_v<T, types::Timestamp>) {
          // BSON stores a timestamp as one little-endian 64-bit number whose low half is the
          // increment, so the increment goes first.
          types::appendLe(out, x.increment);
          types::appendLe(out, x.timestamp);
        }
      },
      static_cast<const ValueVariant&>(v));
}

// The number of value bytes appendValueBytes writes (checked before the
// write so an oversized value is refused without touching the buffer).
size_t valueBytesSize(const Value& v) {
  switch (v.kind()) {
    case ValueKind::double_:
    case ValueKind::datetime:
    case ValueKind::timestamp:
    case ValueKind::int64: return 8;
    case ValueKind::int32: return 4;
    case ValueKind::boolean: return 1;
    case ValueKind::null: return 0;
    case ValueKind::object_id: return 12;
    case ValueKind::decimal128: return 16;
    case ValueKind::string: return 5 + v.getIf<std::string_view>()->size();
    case ValueKind::document: return v.getIf<BsonDocument>()->data().size();
    case ValueKind::array: return v.getIf<BsonArray>()->data().size();
    case ValueKind::binary: return 5 + v.getIf<types::Binary>()->data.size();
    case ValueKind::regex: {
      const auto* r = v.getIf<types::Regex>();
      return r->pattern.size() + r->options.size() + 2;
    }
  }
  return 0;
}

bool validCString(std::string_view s) { return s.find('\0') == std::string_view::npos; }

}  // namespace

// Appends one element at the end. An earlier element with the same name stays, and getField keeps
// returning that one. The size and name checks come before the first write, so a refused value
// leaves the document as it was.
Result<void> BsonDocument::put(std::string_view name, const Value& value) {
  // A 0x00 inside a name, pattern or options would end it early and shift
  // every later byte: the document would no longer read back as written.
  if (!validCString(name)) return fail(Error::InvalidFieldName);
  if (const auto* r = value.getIf<types::Regex>()) {
    if (!validCString(r->pattern) || !validCString(r->options)) {
      return fail(Error::InvalidFieldName);
    }
  }
  const size_t current = data().size();
  // The 2 stands for the type byte and the name's terminator. An int32 named "a" put into a 5-byte
  // document adds 2 + 1 + 4 = 7 bytes and gives a document of 12.
  const size_t added = 2 + name.size() + valueBytesSize(value);
  // Compares with the room left, so no sum is formed before it is known to fit. The subtraction
  // cannot wrap, because a document's size fits in an int32.
  if (added > kMaxDocumentSize - current) return fail(Error::DocumentTooLarge);
  if (!owned_) {
    buf_.assign(view_);
    owned_ = true;
  }
  if (buf_.capacity() < current + added) buf_.reserve(current + added);
  buf_.pop_back();  // the terminator; put back after the new element
  buf_.push_back(static_cast<char>(typeTagOf(value.kind())));
  buf_.append(name);
  buf_.push_back('\0');
  appendValueBytes(buf_, value);
  buf_.push_back('\0');
  // The length prefix is rewritten last, once the final size is known; until then the buffer still
  // declares the old length.
  types::storeLe(buf_.data(), static_cast<int32_t>(buf_.size()));
  return {};
}

Result<void> BsonDocument::putString(std::string_view name, std::string_view value) {
  return put(name, Value(value));
}
Result<void> BsonDocument::putInt32(std::string_view name, int32_t value) {
  return put(name, Value(value));
}
Result<void> BsonDocument::putInt64(std::string_view name, int64_t value) {
  return put(name, Value(value));
}
Result<void> BsonDocument::putDouble(std::string_view name, double value) {
  return put(name, Value(value));
}
Result<void> BsonDocument::putBool(std::string_view name, bool value) {
  return put(name, Value(value));
}
Result<void> BsonDocument::putNull(std::string_view name) {
  return put(name, Value(types::Null{}));
}
Result<void> BsonDocument::putDocument(std::string_view name, const BsonDocument& value) {
  return put(name, Value(value));
}
Result<void> BsonDocument::putArray(std::string_view name, const BsonArray& value) {
  return put(name, Value(value));
}

// ---- BsonArray ---------------------------------------------------------------------

Result<BsonArray> BsonArray::init(std::string_view data) {
  auto n = checkedLength(data);
  if (!n) return fail(n.error());
  BsonArray a;
  a.data_ = data.substr(0, *n);
  return a;
}

ElementReader BsonArray::elements() const { return ElementReader(data_); }

// Counts elements and ignores their names, so an array whose names are not "0", "1" and so on is
// still indexed by position. Each call walks from the front, which makes elements() cheaper for
// visiting them all. An index past the end gives nothing.
Result<std::optional<Value>> BsonArray::get(size_t index) const {
  ElementReader r(data_);
  for (size_t i = 0;; ++i) {
    auto h = r.nextHeader();
    if (!h) return fail(h.error());
    if (!*h) return std::nullopt;
    if (i == index) {
      auto v = r.readValue();
      if (!v) return fail(v.error());
      return std::optional<Value>(std::move(*v));
    }
    auto s = r.skipValue();
    if (!s) return fail(s.error());
  }
}

// BSON stores no element count, so the array is walked to its end, and a broken element on the way
// fails the call.
Result<size_t> BsonArray::len() const {
  ElementReader r(data_);
  for (size_t n = 0;; ++n) {
    auto h = r.nextHeader();
    if (!h) return fail(h.error());
    if (!*h) return n;
    auto s = r.skipValue();
    if (!s) return fail(s.error());
  }
}

namespace {

// How much of a name a fault quotes: enough to find the field, and a reply
// naming it stays small whatever the document holds.
constexpr size_t kShownNameBytes = 64;
// Bounds the joined path, which can hold a name from each nesting level; findFault applies it once
// the path is complete.
constexpr size_t kShownPathBytes = 256;

std::string shownName(std::string_view name) {
  if (name.size() <= kShownNameBytes) return std::string(name);
  return std::string(name.substr(0, kShownNameBytes)) + "...";
}

std::string typeByteText(uint8_t b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "0x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
  return out;
}

// What a value of the kind is called in a fault's sentence.
std::string_view kindText(TypeTag tag) {
  switch (tag) {
    case TypeTag::string: return "string";
    case TypeTag::document: return "embedded document";
    case TypeTag::array: return "array";
    case TypeTag::binary: return "binary";
    case TypeTag::regex: return "regular expression";
    default: return "value";
  }
}

// The name of an element type this package does not read, for the fault.
std::string unsupportedTypeText(uint8_t b) {
  std::string_view kind;
  switch (static_cast<TypeTag>(b)) {
    case TypeTag::undefined_deprecated: kind = "undefined"; break;
    case TypeTag::db_pointer_deprecated: kind = "DBPointer"; break;
    case TypeTag::javascript: kind = "JavaScript code"; break;
    case TypeTag::symbol_deprecated: kind = "symbol"; break;
    case TypeTag::javascript_with_scope: kind = "JavaScript code with scope"; break;
    case TypeTag::max_key: kind = "max key"; break;
    case TypeTag::min_key: kind = "min key"; break;
    default:
      return "element type " + typeByteText(b) + " is not a BSON element type";
  }
  return "element type " + typeByteText(b) + " (" + std::string(kind) +
         ") is an older BSON kind this server does not store";
}

// A fault while it unwinds: `path` gathers the names of the fields around
// it, innermost last added in front.
struct Found {
  Error error;
  // Counted from the start of the outermost document, not of the one that holds the fault.
  size_t offset;
  std::string path;
  std::string problem;
};

Found found(Error e, size_t offset, std::string problem) {
  return Found{e, offset, {}, std::move(problem)};
}

// The fault of a value that valueSize refused.
Found valueFault(Error e, std::string_view limit, TypeTag tag, size_t pos, size_t offset) {
  if (e == Error::InvalidType) {
    return found(e, offset, unsupportedTypeText(static_cast<uint8_t>(tag)));
  }
  const std::string kind(kindText(tag));
  if (e == Error::MalformedDocument) {
    // valueSize gives MalformedDocument only for a string length below 1 or a negative length of
    // another kind, so the tag is enough to pick the sentence.
    return found(e, offset,
                 tag == TypeTag::string ? "the string declares a length below 1"
                                        : "the " + kind + " declares a negative length");
  }
  // A length of 0 to 4 and a value that is cut off both arrive as UnexpectedEof. The length is
  // read again to separate them, once at least four bytes are known to be there.
  if ((tag == TypeTag::document || tag == TypeTag::array) && limit.size() - pos >= 4) {
    const int32_t n = types::loadLe<int32_t>(limit.data() + pos);
    if (n >= 0 && n < 5) {
      return found(e, offset,
                   "the " + kind + " declares a length of " + std::to_string(n) +
                       ", below the 5 bytes of the smallest document");
    }
  }
  return found(e, offset, "the " + kind + " runs past the end of the document holding it");
}

// Where the first element of one document, `limit` (its bytes without
// the final 0), that repeats an earlier one's name starts; npos when none
// does before the end or the first element that cannot be walked (faultIn
// finds that one). Out of line, so that its set does not enlarge the frame
// of each level of faultIn's recursion.
[[gnu::noinline]] size_t repeatedNameAt(std::string_view limit) {
  // Most documents have few fields: those are compared without allocating.
  std::array<std::string_view, 16> few;
  // The first 16 distinct names go into the array. The next name finds it full and copies those 16
  // into the set; from then on the set alone is used, as it is no longer empty.
  size_t n_few = 0;
  std::unordered_set<std::string_view> many;
  auto seenBefore = [&](std::string_view name) {
    if (n_few < few.size()) {
      for (size_t i = 0; i < n_few; ++i) {
        if (few[i] == name) return true;
      }
      few[n_few++] = name;
      return false;
    }
    if (many.empty()) many.insert(few.begin(), few.end());
    return !many.insert(name).second;
  };
  size_t pos = 4;
  while (pos < limit.size() && limit[pos] != 0) {
    const size_t name_end = limit.find('\0', pos + 1);
    if (name_end == std::string_view::npos) break;
    if (seenBefore(limit.substr(pos + 1, name_end - pos - 1))) return pos;
    // Steps over embedded documents by size; their own names are compared when faultIn recurses
    // into them.
    auto size = valueSize(limit, static_cast<TypeTag>(limit[pos]), name_end + 1);
    if (!size) break;
    pos = name_end + 1 + *size;
  }
  return std::string_view::npos;
}

// The fault of the element at `pos` of `limit`, whose name an earlier
// element holds; `base` as faultIn's.
[[gnu::noinline]] Found repeatedNameFault(std::string_view limit, size_t pos, size_t base) {
  const size_t name_end = limit.find('\0', pos + 1);
  Found repeated = found(Error::DuplicateField, base + pos,
                         "the name stands twice in one document, which holds each name once "
                         "(which value is meant is unknowable)");
  repeated.path = shownName(limit.substr(pos + 1, name_end - pos - 1));
  return repeated;
}

// `doc` is one document or array, exactly its declared length (at least
// 5), at nesting level `level` and at byte `base` of the outermost one.
// `distinct`: a name may stand once in a document (an array's names are
// its positions, never read as names).
std::optional<Found> faultIn(std::string_view doc, size_t base, size_t level, bool is_array,
                             bool distinct) {
  // ElementReader cuts this byte off without looking at it, so it is checked here.
  if (doc.back() != '\0') {
    return found(Error::MalformedDocument, base + doc.size() - 1,
                 "the document of " + std::to_string(doc.size()) +
                     " bytes does not end with its 0 byte");
  }
  const std::string_view limit = doc.substr(0, doc.size() - 1);
  // Faults are found in the order of the bytes: a repeated name before
  // what is wrong inside a later element.
  const size_t repeated_at =
      distinct && !is_array ? repeatedNameAt(limit) : std::string_view::npos;
  size_t pos = 4;
  while (pos < limit.size()) {
    // Both walks start at 4 and advance by valueSize, so they meet the same positions. npos never
    // equals pos, which is below limit.size() here.
    if (pos == repeated_at) return repeatedNameFault(limit, pos, base);
    const auto type_byte = static_cast<uint8_t>(limit[pos]);
    if (type_byte == 0) {
      return found(Error::MalformedDocument, base + pos,
                   "the elements end at byte " + std::to_string(base + pos) +
                       ", before the end the document's length (" +
                       std::to_string(doc.size()) + " bytes) declares");
    }
    const size_t name_end = limit.find('\0', pos + 1);
    if (name_end == std::string_view::npos) {
      return found(Error::UnexpectedEof, base + pos,
                   "a field name runs past the end of the document holding it");
    }
    const std::string_view name = limit.substr(pos + 1, name_end - pos - 1);
    const auto tag = static_cast<TypeTag>(type_byte);
    const size_t value_at = name_end + 1;
    std::optional<Found> fault;
    // valueSize covers the type and the bounds; the branches after it add what it leaves out, the
    // string's terminator and the contents of embedded documents. Text that is not UTF-8 and
    // boolean bytes other than 0 and 1 are not reported.
    auto size = valueSize(limit, tag, value_at);
    if (!size) {
      fault = valueFault(size.error(), limit, tag, value_at, base + value_at);
    } else if (tag == TypeTag::string && limit[value_at + *size - 1] != '\0') {
      fault = found(Error::MalformedDocument, base + value_at + *size - 1,
                    "the string does not end with its 0 byte where its length says");
    } else if (tag == TypeTag::document || tag == TypeTag::array) {
      // The outermost document is level 1. The limit bounds the recursion, and so the stack it
      // uses, however deeply the input nests.
      if (level >= kMaxNestingDepth) {
        fault = found(Error::NestingTooDeep, base + value_at,
                      "documents and arrays nest deeper than " +
                          std::to_string(kMaxNestingDepth) + " levels");
      } else {
        // base moves along so that offsets stay relative to the outermost document: for a value at
        // its byte 7, a fault at byte 4 inside that value is reported at 11.
        fault = faultIn(limit.substr(value_at, *size), base + value_at, level + 1,
                        tag == TypeTag::array, distinct);
      }
    }
    if (fault) {
      // Each level puts its own field name in front while returning: "c" becomes "b.c" and then
      // "a.b.c".
      fault->path = fault->path.empty() ? shownName(name)
                                        : shownName(name) + "." + fault->path;
      return fault;
    }
    pos = value_at + *size;
  }
  return std::nullopt;
}

}  // namespace

// Checks the outer length, runs faultIn over the whole document and turns its result into one
// sentence; an empty result means no fault was found. Names::distinct adds the check for repeated
// names, in embedded documents too.
std::optional<Fault> findFault(std::string_view doc, Names names) {
  if (doc.size() < 5) {
    return Fault{Error::UnexpectedEof, 0,
                 "the document is " + std::to_string(doc.size()) +
                     " bytes long, shorter than the 5 bytes of the smallest document"};
  }
  const int32_t n = types::loadLe<int32_t>(doc.data());
  // Stricter than checkedLength: bytes after the declared end are a fault here.
  if (n < 5 || static_cast<size_t>(n) != doc.size()) {
    return Fault{Error::MalformedDocument, 0,
                 "the document declares a length of " + std::to_string(n) + " but is " +
                     std::to_string(doc.size()) + " bytes long"};
  }
  auto f = faultIn(doc, 0, 1, /*is_array=*/false, names == Names::distinct);
  if (!f) return std::nullopt;
  // A path through hundreds of levels is quoted by its start.
  if (f->path.size() > kShownPathBytes) f->path = f->path.substr(0, kShownPathBytes) + "...";
  // The path is empty when the fault belongs to the outermost document itself and not to a named
  // field.
  std::string what =
      f->path.empty() ? std::move(f->problem) : "field '" + f->path + "': " + f->problem;
  return Fault{f->error, f->offset, std::move(what)};
}

// Keeps just the error code; findFault also gives the offset and the sentence.
Result<void> checkWellFormed(std::string_view doc, Names names) {
  if (auto f = findFault(doc, names)) return fail(f->error);
  return {};
}

}  // namespace bson::document
