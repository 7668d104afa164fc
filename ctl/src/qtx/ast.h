#pragma once
// Syntax tree of one qtx markup block, the positions and diagnostics that
// refer into it, and the route attribute record.
//
// Names, expressions, conditions and most texts are views into the block
// text; the caller keeps that text alive as long as the tree is used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qtx::ast {

// A position relative to the start of the lexer's input. Lines and columns
// count from 1 (columns in bytes); the offset counts from 0.
struct Pos {
  uint32_t line = 1;
  uint32_t col = 1;
  uint32_t offset = 0;
  bool operator==(const Pos&) const = default;
};

// Values are fixed.
enum class Severity : uint8_t { err = 0, warn = 1 };

std::string_view severityName(Severity s);

struct Diagnostic {
  Severity severity;
  std::string message;
  Pos pos;
  std::string_view src_file;
};

// Values are fixed.
enum class AttrKind : uint8_t { string = 0, expression = 1, bare = 2 };

struct AttrValue {
  AttrKind kind = AttrKind::bare;
  std::string_view text;  // empty for `bare`
};

struct Attribute {
  std::string_view name;
  AttrValue value;
  Pos pos;
  bool is_spread = false;
};

struct Node;
using NodeList = std::vector<Node>;

struct Element {
  std::string_view tag;
  std::vector<Attribute> attrs;
  NodeList children;
  Pos pos;
  bool self_closing = false;
};

struct Component {
  std::string_view name;
  std::vector<Attribute> props;
  NodeList children;
  Pos pos;
  bool self_closing = false;
};

struct Text {
  // Owned: a few texts get a trailing space that is not in the block.
  std::string content;
  Pos pos;
};

struct Expression {
  std::string_view value;
  Pos pos;
};

struct ForLoop {
  std::string_view iter_var;
  std::string_view iter_expr;
  NodeList body;
  Pos pos;
};

struct IfBlock {
  std::string_view condition;
  NodeList then_body;
  // Absent without `{else}`; present and possibly empty with it.
  std::optional<NodeList> else_body;
  Pos pos;
};

struct Fragment {
  NodeList children;
  Pos pos;
};

// Tag values are fixed and equal the variant indexes.
enum class NodeTag : uint8_t {
  element = 0,
  component = 1,
  text = 2,
  expression = 3,
  for_loop = 4,
  if_block = 5,
  fragment = 6,
};

struct Node {
  std::variant<Element, Component, Text, Expression, ForLoop, IfBlock, Fragment> v;

  NodeTag tag() const { return static_cast<NodeTag>(v.index()); }
};

// Values are fixed.
enum class HttpMethod : uint8_t { get = 0, post = 1, put = 2, del = 3, patch = 4 };

std::string_view toUpperStr(HttpMethod m);

// One `@( ... )` route attribute; the strings are views into the driver's
// stripped text.
struct RouteAttr {
  std::string_view name;
  std::optional<std::string_view> params_type;
  std::optional<std::string_view> body_type;
  std::optional<std::string_view> handler_type;
  std::string_view fn_name;
  HttpMethod method = HttpMethod::get;
};

}  // namespace qtx::ast
