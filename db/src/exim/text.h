#pragma once
// Text forms of the exports: numbers, JSON strings, CSV fields and the cell
// text of every BSON value kind.
//
// CSV (every export): comma separators, a line feed after every line, the
// header first. A field is quoted exactly when it holds a comma, a double
// quote, a line feed or a carriage return; inside quotes a double quote is
// doubled. Cells by value kind:
//   double     shortest plain decimal that reads back the same, never an
//              exponent (3.0 -> 3); nan, inf, -inf
//   string     its bytes, quoted when needed
//   document   "<document>" (quoted)
//   array      "[1,2.5,true,""x"",null]": numbers, booleans and datetimes
//              as in their own cells, null as null, strings and the text
//              forms of object ids, binaries, timestamps and decimal128
//              values between doubled quotes; documents, arrays and
//              regular expressions, which have no element text, as null
//   object id  24 lowercase hex digits
//   boolean    true / false;  datetime, int32, int64: decimal
//   null, regex: empty cell
//   binary     binary:<subtype in decimal>:<data in lowercase hex>
//   timestamp  timestamp:<seconds>:<increment>
//   decimal128 decimal128:<the 16 stored bytes in lowercase hex>
// The last three are text forms of kinds a cell cannot show otherwise, so
// that an export loses no value silently.
//
// JSON strings: quote, backslash, \n, \r, \t escaped, other bytes below 0x20
// as \u00xx; bytes that are not valid UTF-8 become U+FFFD, so the output is
// always valid JSON.

#include <string>
#include <string_view>

#include "lib/bson/document.h"

namespace exim::text {

// Shortest plain decimal (see above) with nan / inf / -inf.
void appendDouble(std::string& out, double d);
// A JSON number; NaN and the infinities as the object the JSON import
// reads back as them ({"$numberDouble":"NaN"}, "Infinity", "-Infinity":
// bson::json_interop::appendNonFiniteDouble).
void appendJsonDouble(std::string& out, double d);
void appendJsonEscaped(std::string& out, std::string_view bytes);
void appendCsvField(std::string& out, std::string_view bytes);
void appendHex(std::string& out, std::string_view bytes);
// The CSV cell of one value.
void appendCsvCell(std::string& out, const bson::Value& v);
// False for the array elements written as a null that stands for them
// (documents, arrays, regular expressions); the exports name such fields.
bool hasArrayElementText(const bson::Value& v);
// The plain text of a value where it becomes a field of its own (join and
// parent key values): doubles, strings (unquoted), object ids, booleans and
// integers; the empty text for every other kind.
std::string plainText(const bson::Value& v);

}  // namespace exim::text
