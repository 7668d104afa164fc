#pragma once
// Parser of the inside of a route attribute `@( ... )`:
//   key = value { [","] key = value } [","]
// with the keys name (a double-quoted string, taken as written, backslash
// escapes kept), method (get/post/put/delete/patch, lower or upper case) and
// params, body, handler (one identifier each). A key given twice keeps its
// last value. Allocates nothing: the strings of the result are views into
// `content`.

#include <string_view>

#include "ctl/src/qtx/ast.h"
#include "lib/utils/error.h"

namespace qtx::attr_parser {

// Errors: ExpectedKey, ExpectedEquals, ExpectedStringLiteral,
// UnterminatedString, ExpectedMethodValue, InvalidMethod, ExpectedTypeName,
// UnknownAttribute, MissingName, MissingMethod. The result's fn_name is
// left empty for the caller to fill.
utils::Result<ast::RouteAttr> parse(std::string_view content);

// Accepts exactly the lower-case and the upper-case spellings.
utils::Result<ast::HttpMethod> parseMethod(std::string_view word);

}  // namespace qtx::attr_parser
