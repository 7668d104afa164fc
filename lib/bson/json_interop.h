#pragma once
// Conversion between BSON documents and JSON text, for the workbench's HTTP
// API (which speaks JSON) in front of the database server (which stores and
// answers BSON).
//
// JSON written: minified; strings with the minimal RFC 8259 escaping
// (quote, backslash, \b \t \n \f \r, other control bytes as \u00xx; every
// other byte copied as it is). Per element kind:
//   double      shortest plain decimal that reads back the same, never an
//               exponent (3.0 -> 3, 0.5 -> 0.5); a whole number beyond the
//               64-bit integers keeps ".0" (1e21 -> 1, 21 zeros and ".0"),
//               so that fromJson reads it back as the same value instead of
//               refusing an integer out of range; -0.0 -> -0; NaN and the
//               infinities in the non-finite form (below), as the JSON
//               export writes them
//   string      JSON string            document  object
//   array       array, by position     binary    "<binary:LEN>"
//   object id   24 hex digits          boolean   true/false
//   datetime    ms as a number         null      null
//   regex       "/pattern/options"     int32/64  number
//   timestamp   the 8 bytes as one unsigned 64-bit number
//   decimal128  "<decimal128>"
// A field whose value cannot be decoded is written as null; every element
// is written with its own value (a name a document stored before names had
// to differ holds twice is written twice, with each of its values).
//
// JSON read (fromJson): a top-level object; members in text order; an
// object of the non-finite form (below) as that double; integers
// that fit int32 become int32, other 64-bit integers int64, other numbers
// ("-0" included) doubles. A number no BSON kind can hold (an integer beyond
// 64 bits, a magnitude that overflows a double) fails with InvalidNumber
// instead of being dropped, and a member name holding a zero byte fails
// with InvalidFieldName, since it cannot be an element name. An object that
// names a member twice fails with DuplicateField, and documents and arrays
// nested deeper than a stored document may be with NestingTooDeep; the text
// may nest one level deeper (kMaxJsonNestingDepth) for the non-finite form
// of a double at the deepest level.
//
// Non-finite doubles: JSON has no number for NaN and the infinities. The
// one form this system writes and reads for them (the server's JSON export
// and import, toJson and fromJson) is an object of the single member
// "$numberDouble" holding the string "NaN", "Infinity" or "-Infinity".
// Readers take exactly that object as the double (any NaN reads back as
// the quiet NaN); any other object stays an object.
//
// Thread-safety: the functions keep no state.

#include <optional>
#include <string>
#include <string_view>

#include "lib/bson/document.h"
#include "lib/utils/error.h"
#include "lib/utils/json.h"

namespace bson::json_interop {

// One BSON document as a JSON object. Fails with UnexpectedEof (fewer than
// 5 bytes), MalformedDocument (declared length below 5 or beyond the bytes)
// or the document reader's error (e.g. InvalidType for an element kind the
// reader does not support), and with NestingTooDeep for a document nested
// deeper than a stored document may be (document::kMaxNestingDepth), which
// it would not write whole. Bytes after the declared length are ignored.
[[nodiscard]] utils::Result<std::string> toJson(std::string_view bson);

// Documents placed one after another as a JSON array. Stops without error
// at trailing bytes that do not form a document; fewer than 4 bytes give
// "[]". Fails with the document reader's error, or as toJson.
[[nodiscard]] utils::Result<std::string> toJsonArray(std::string_view bson);

// A JSON object as one BSON document. Fails with the JSON reader's error
// for text that is not JSON (InvalidJson, InvalidUtf8, NestingTooDeep...),
// DuplicateField when an object names a member twice, InvalidJson when the
// top-level value is not an object, InvalidNumber and InvalidFieldName as
// the file comment says. On failure `why`, when given, receives a sentence
// for the sender naming what is refused (the field's dotted path for a
// repeated name, the number's text for a number).
[[nodiscard]] utils::Result<std::string> fromJson(std::string_view json,
                                                  std::string* why = nullptr);

// How deep the JSON form of a stored document nests: a document nests at
// most document::kMaxNestingDepth levels, and a NaN or infinity at the
// deepest of them is written one level below it, as an object.
inline constexpr size_t kMaxJsonNestingDepth = document::kMaxNestingDepth + 1;
// The JSON reader's options for the JSON form of documents, wherever it is
// read (fromJson, the JSON import): nesting to kMaxJsonNestingDepth, every
// member kept in order, so that checkDocumentForm can name a repeated one.
utils::json::ParseOptions documentFormOptions();
// What a document built from the JSON form must be before it is stored
// (document::findFault: each name once per document, nesting within
// document::kMaxNestingDepth); on failure `why`, when given, receives the
// fault's sentence. REQUIRES: `doc` was built by a converter, so it is
// otherwise well-formed.
[[nodiscard]] utils::Result<void> checkDocumentForm(std::string_view doc,
                                                    std::string* why = nullptr);

// The member name of the non-finite form (see above).
inline constexpr std::string_view kNonFiniteMember = "$numberDouble";
// Appends the non-finite form of `d`, minified.
// REQUIRES: d is NaN or infinite.
void appendNonFiniteDouble(std::string& out, double d);
// The double a parsed JSON value of the non-finite form stands for;
// nothing for any other value.
std::optional<double> nonFiniteDouble(const utils::json::Value& v);
// True when the BSON document `doc` is itself of that form (its one
// element a string named kNonFiniteMember holding one of the three texts):
// written as a JSON object it would read back as a double, so a writer
// must not write it so. REQUIRES: `doc` is well-formed.
bool isNonFiniteForm(std::string_view doc);

// Appends a JSON string with the minimal escaping described above.
void appendJsonString(std::string& out, std::string_view text);
// As appendJsonString without the enclosing quotes.
void appendJsonEscaped(std::string& out, std::string_view text);
// Appends the shortest plain decimal text that reads back as `d`, without
// exponent ("3", "0.5"). REQUIRES: d is finite.
void appendPlainDouble(std::string& out, double d);

}  // namespace bson::json_interop
