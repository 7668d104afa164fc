#pragma once
// BSON documents held as their encoded bytes.
//
// A document is never parsed into a tree: lookups walk the bytes in place and
// hand out values that point into them, so a lookup allocates nothing. The
// builder appends one element at a time to the document's own buffer.
//
// Layout (all integers little-endian):
//   document := int32 total_length, element*, 0x00
//   element  := type byte, name bytes, 0x00, value bytes (by type)
// The smallest document is 05 00 00 00 00. An array is a document whose
// element names are "0", "1", ...; readers of arrays go by position only.
//
// Untrusted bytes: every read is bounds-checked against the document's
// declared length, so a walk over hostile bytes fails with UnexpectedEof,
// MalformedDocument or InvalidType and never reads outside the document.
//
// Thread-safety: a document is a value. Concurrent reads of one document are
// safe; a put needs exclusive access.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/bson/types.h"
#include "lib/utils/error.h"

namespace bson::document {

class BsonArray;
struct Value;
struct Element;
class ElementReader;

// The kind of a Value; equal to the index of its alternative in Value.
enum class ValueKind : uint8_t {
  double_ = 0,
  string = 1,
  document = 2,
  array = 3,
  binary = 4,
  object_id = 5,
  boolean = 6,
  datetime = 7,
  null = 8,
  regex = 9,
  int32 = 10,
  timestamp = 11,
  int64 = 12,
  decimal128 = 13,
};

// The five bytes of the empty document.
inline constexpr std::string_view kEmptyDocument{"\x05\x00\x00\x00\x00", 5};

class BsonDocument {
 public:
  // The empty document, borrowing a static constant.
  BsonDocument() = default;
  static BsonDocument empty() { return BsonDocument(); }

  // Wraps encoded bytes without copying them; the bytes must outlive the
  // document and every value read from it. Bytes after the declared length
  // are ignored. Fails with UnexpectedEof when `data` is shorter than 5
  // bytes, with MalformedDocument when the declared length is below 5 or
  // larger than `data`.
  [[nodiscard]] static utils::Result<BsonDocument> init(std::string_view data);
  // As init, but the document takes ownership of `data` (trimmed to the
  // declared length).
  [[nodiscard]] static utils::Result<BsonDocument> initOwned(std::string data);

  // The complete encoded document (exactly its declared length).
  std::string_view data() const { return owned_ ? std::string_view(buf_) : view_; }
  // True when the document holds its own copy of the bytes.
  bool owned() const { return owned_; }
  // Moves the encoded bytes out, copying first when borrowed; the document
  // is empty afterwards.
  std::string release();

  // ---- reading -------------------------------------------------------------
  // Values of kind string, binary, regex, document and array point into
  // this document's bytes: they are valid while those bytes are unchanged
  // (for an owned document: until the next put, or its destruction).
  // Every reader fails with UnexpectedEof, MalformedDocument or InvalidType
  // when the walk meets bad bytes before it finds its answer.

  // The value of the first top-level element named `name` (byte for byte),
  // or nothing when there is none.
  [[nodiscard]] utils::Result<std::optional<Value>> getField(std::string_view name) const;
  // Follows a dotted path through embedded documents ("a.b.c"). A missing
  // part, or a part that is not a document (arrays included), gives nothing.
  [[nodiscard]] utils::Result<std::optional<Value>> getNestedField(std::string_view path) const;

  // Typed getters: nothing when the field is missing, TypeMismatch when it
  // holds another kind. getInt32 also takes an int64 (its low 32 bits);
  // getInt64 also takes an int32 (sign-extended).
  [[nodiscard]] utils::Result<std::optional<std::string_view>> getString(
      std::string_view name) const;
  [[nodiscard]] utils::Result<std::optional<int32_t>> getInt32(std::string_view name) const;
  [[nodiscard]] utils::Result<std::optional<int64_t>> getInt64(std::string_view name) const;
  [[nodiscard]] utils::Result<std::optional<bool>> getBool(std::string_view name) const;
  [[nodiscard]] utils::Result<std::optional<BsonDocument>> getDocument(std::string_view name) const;

  // Every top-level name in stored order, duplicates included; views into
  // this document's bytes.
  [[nodiscard]] utils::Result<std::vector<std::string_view>> getFieldNames() const;

  // A reader over the top-level elements in stored order.
  ElementReader elements() const;

  // ---- building ------------------------------------------------------------
  // Each put appends one element at the end (a borrowed document first copies
  // its bytes and owns them afterwards). A name already present is not
  // checked: a second put adds a second element and getField still finds the
  // first. Fails with InvalidFieldName when `name` holds a 0x00 byte (it
  // would end the name early and corrupt the document), and with
  // DocumentTooLarge when the result would not fit the int32 length; on
  // failure the document is unchanged.
  [[nodiscard]] utils::Result<void> put(std::string_view name, const Value& value);
  [[nodiscard]] utils::Result<void> putString(std::string_view name, std::string_view value);
  [[nodiscard]] utils::Result<void> putInt32(std::string_view name, int32_t value);
  [[nodiscard]] utils::Result<void> putInt64(std::string_view name, int64_t value);
  [[nodiscard]] utils::Result<void> putDouble(std::string_view name, double value);
  [[nodiscard]] utils::Result<void> putBool(std::string_view name, bool value);
  [[nodiscard]] utils::Result<void> putNull(std::string_view name);
  [[nodiscard]] utils::Result<void> putDocument(std::string_view name, const BsonDocument& value);
  [[nodiscard]] utils::Result<void> putArray(std::string_view name, const BsonArray& value);

  // Byte-wise equality of the encoded documents.
  friend bool operator==(const BsonDocument& a, const BsonDocument& b) {
    return a.data() == b.data();
  }

 private:
  bool owned_ = false;
  std::string buf_;                         // the bytes when owned_
  std::string_view view_ = kEmptyDocument;  // the bytes when borrowed
};

// A read-only view of an encoded array document. It never owns its bytes.
class BsonArray {
 public:
  // The empty array, over a static constant.
  BsonArray() = default;
  // Wraps encoded bytes, validated as BsonDocument::init does.
  [[nodiscard]] static utils::Result<BsonArray> init(std::string_view data);

  std::string_view data() const { return data_; }

  // The element at zero-based position `index`, whatever its name; nothing
  // when the array is shorter.
  [[nodiscard]] utils::Result<std::optional<Value>> get(size_t index) const;
  // The number of elements (walks them all).
  [[nodiscard]] utils::Result<size_t> len() const;
  ElementReader elements() const;

  friend bool operator==(const BsonArray& a, const BsonArray& b) { return a.data_ == b.data_; }

 private:
  std::string_view data_ = kEmptyDocument;
};

// One decoded element value. The alternative's index is its ValueKind.
using ValueVariant = std::variant<double, std::string_view, BsonDocument, BsonArray, types::Binary,
                                  types::ObjectId, bool, types::DateTime, types::Null, types::Regex,
                                  int32_t, types::Timestamp, int64_t, types::Decimal128>;

struct Value : ValueVariant {
  using ValueVariant::ValueVariant;
  ValueKind kind() const { return static_cast<ValueKind>(index()); }
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(static_cast<const ValueVariant*>(this));
  }
};

struct Element {
  types::TypeTag type;
  std::string_view name;
  Value value;
};

// Walks the elements of a validated document (or array) in stored order.
class ElementReader {
 public:
  // REQUIRES: `doc` is a document accepted by BsonDocument::init.
  explicit ElementReader(std::string_view doc);

  // The next element; nothing at the end. After a failure the reader stays
  // failed and returns the same error.
  [[nodiscard]] utils::Result<std::optional<Element>> next();

  // Lower-level step for lookups that decode only what they need: reads the
  // next type byte and name and leaves the reader at the value. Nothing at
  // the end.
  struct Header {
    types::TypeTag type;
    std::string_view name;
  };
  [[nodiscard]] utils::Result<std::optional<Header>> nextHeader();
  // Decodes (readValue) or passes over (skipValue) the value announced by
  // the last nextHeader.
  [[nodiscard]] utils::Result<Value> readValue();
  [[nodiscard]] utils::Result<void> skipValue();

 private:
  std::string_view limit_;  // the document without its terminator
  size_t pos_ = 4;
  types::TypeTag pending_ = types::TypeTag::null;
  std::optional<utils::Error> failed_;
};

// Decodes one value of type `tag` at `*pos` of `data` and advances `*pos`
// past it. `data` bounds the read: nothing at or after data.size() is
// touched. Fails with UnexpectedEof (value runs past the end),
// MalformedDocument (negative or zero length where one is not allowed) or
// InvalidType (a type this package does not support).
[[nodiscard]] utils::Result<Value> readValue(std::string_view data, types::TypeTag tag,
                                             size_t* pos);
// Advances `*pos` past one value of type `tag` without decoding it; the same
// bounds and failures as readValue.
[[nodiscard]] utils::Result<void> skipValue(std::string_view data, types::TypeTag tag, size_t* pos);

// The element type byte that `put` writes for a value of this kind.
types::TypeTag typeTagOf(ValueKind kind);

// The deepest nesting of documents and arrays a stored document may have,
// the document itself counted as level 1. The server refuses deeper ones
// wherever a document comes in, and every writer of documents (JSON
// conversion, export) renders at least this depth, so a document the
// server has accepted always converts and exports whole. The JSON form of
// a document nests exactly as deep, so JSON readers take the same limit.
inline constexpr size_t kMaxNestingDepth = 256;

// Why a document is not well-formed: the error, the byte offset (from the
// start of the outermost document) at which the fault lies, and a sentence
// naming it, with the dotted path of the field where there is one
// ("field 'a.b': the string runs past the end of its document").
struct Fault {
  utils::Error error;
  size_t offset;
  std::string what;
};

// Walks every element of `doc` and of every document and array inside it,
// once each (time linear in the document), and returns the first fault, or
// nothing when the document is well-formed:
//   - `doc` is exactly one document: at least 5 bytes, its declared length
//     equal to its size (UnexpectedEof, MalformedDocument);
//   - every document and array ends with its 0 byte right where its length
//     says, and its elements end exactly there (MalformedDocument);
//   - every element has a type byte of this package's fourteen kinds
//     (InvalidType: the older kinds 0x06, 0x0C to 0x0F, 0x7F and 0xFF,
//     which no reader decodes, included), a name ended by a 0 byte, and a
//     value whose lengths lie inside its document (UnexpectedEof,
//     MalformedDocument for a negative or zero length);
//   - every string ends with its 0 byte where its length says
//     (MalformedDocument);
//   - documents and arrays nest at most kMaxNestingDepth deep
//     (NestingTooDeep);
//   - with Names::distinct, no document (the outermost or one inside it,
//     arrays aside) holds a name twice (DuplicateField, the path naming the
//     repeated field): a reader, a query and the JSON form would each take
//     a different one of its values.
// Names and strings are not checked for UTF-8, nor array element names for
// their positions, nor booleans for their byte: every reader takes those.
// Names quoted in `what` are cut at 64 bytes.
//
// Every write that takes a new document (the command node's writes, the
// imports) checks Names::distinct; what was stored or accepted before
// (a replica applying its command node's changes, an export reading the
// store) takes Names::any, so documents stored before the rule still read,
// replicate and export whole.
enum class Names { distinct, any };
std::optional<Fault> findFault(std::string_view doc, Names names = Names::distinct);

// findFault's error, for callers that need no sentence: a document every
// reader walks whole, or the error of its first fault.
[[nodiscard]] utils::Result<void> checkWellFormed(std::string_view doc,
                                                  Names names = Names::distinct);

}  // namespace bson::document

namespace bson {
using document::BsonArray;
using document::BsonDocument;
using document::Element;
using document::ElementReader;
using document::Fault;
using document::Value;
using document::ValueKind;
}  // namespace bson
