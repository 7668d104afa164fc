#pragma once
// Route attributes `@( ... )` in front of functions and the request
// dispatcher generated for them: fields inserted after the first
// "struct {" of the generated text and methods (init, register, handle,
// routeMatches) inserted before the "}" of a final "};". The generated code
// is Zig whatever the compile target is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/src/qtx/ast.h"

namespace qtx::compiler {

// Offsets into the scanned text: the '@', the first byte inside the
// parentheses, the closing ')' and the byte after it.
struct RouteAttrMatch {
  size_t attr_start;
  size_t content_start;
  size_t content_end;
  size_t end;
};

struct RouteGenResult {
  std::string fields;
  std::string methods;
};

// Recognises an attribute starting at `i`: "@(" not preceded by a letter,
// digit or underscore, with its parenthesis closed (strings respected).
std::optional<RouteAttrMatch> tryMatchRouteAttr(std::string_view code, size_t i);

// The name of a plain `fn NAME` declaration following `start` after
// whitespace; none for `pub fn` or anything else.
std::optional<std::string_view> findNextFnName(std::string_view code, size_t start);

RouteGenResult emitRouteHandlerCode(const std::vector<ast::RouteAttr>& routes);

// Offset of the '}' of a "};" that ends `text` (trailing whitespace
// allowed), or none.
std::optional<size_t> findLastStructClose(std::string_view text);

// Inserts the generated fields and methods into `text`; a piece whose
// anchor is missing is dropped.
void insertRouteCode(std::string& text, const RouteGenResult& gen);

}  // namespace qtx::compiler
