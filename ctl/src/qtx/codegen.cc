/*
 * Walks the tree of one markup block depth first and appends target-language statements to a
 * single output string. emitNode dispatches on the node kind, containers come back to it through
 * emitNodes, and the statement wrappers come from the target's Syntax table, so the shared code
 * here names no language. Components and loops are left to the subclasses. Output is appended as
 * the walk goes and is not rolled back when an error stops it.
 */
#include "ctl/src/qtx/codegen.h"

#include <array>

#include "ctl/src/qtx/parser.h"

namespace qtx::codegen {

namespace {

// Values of zero and below select the default limit in emitNode.
int max_depth_for_testing = 0;

}  // namespace

void setMaxDepthForTesting(int depth) { max_depth_for_testing = depth; }

bool isVoidElement(std::string_view tag) {
  static constexpr std::array<std::string_view, 13> kVoid = {
      "br", "hr", "col", "img", "wbr", "area", "base",
      "link", "meta", "embed", "input", "param", "track"};
  for (std::string_view v : kVoid) {
    if (v == tag) return true;
  }
  return false;
}

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
}

utils::Result<void> Codegen::emit(const ast::Node& root) { return emitNode(root); }

utils::Result<void> Codegen::emitNode(const ast::Node& node) {
  // The parser bounds the nesting already; this guard keeps a generator
  // safe for trees built by other means. One level more than the parser's
  // limit leaves room for the leaves under the deepest container.
  const int limit = max_depth_for_testing > 0 ? max_depth_for_testing : parser::kMaxDepth + 1;
  // Counts nodes on the path from the root, this one included: with a limit of 2, an element
  // holding a text passes, and a further level inside fails.
  if (depth_ >= limit) return utils::fail(utils::Error::NestingTooDeep);
  ++depth_;
  // Starts as success, which stands for the kinds whose writers return nothing. Errors are kept in
  // r instead of returned at once, so the decrement below runs on failure too.
  utils::Result<void> r;
  switch (node.tag()) {
    case ast::NodeTag::element:
      r = emitElement(std::get<ast::Element>(node.v));
      break;
    case ast::NodeTag::component:
      emitComponent(std::get<ast::Component>(node.v));
      break;
    case ast::NodeTag::text:
      emitText(std::get<ast::Text>(node.v));
      break;
    case ast::NodeTag::expression:
      writeValue(std::get<ast::Expression>(node.v).value);
      break;
    case ast::NodeTag::for_loop:
      r = emitForLoop(std::get<ast::ForLoop>(node.v));
      break;
    case ast::NodeTag::if_block:
      r = emitIfBlock(std::get<ast::IfBlock>(node.v));
      break;
    case ast::NodeTag::fragment:
      r = emitNodes(std::get<ast::Fragment>(node.v).children);
      break;
  }
  --depth_;
  return r;
}

utils::Result<void> Codegen::emitNodes(const ast::NodeList& nodes) {
  for (const ast::Node& n : nodes) ORV_TRY(emitNode(n));
  return {};
}

bool hasFieldProps(const ast::Component& c) {
  for (const ast::Attribute& p : c.props) {
    if (!p.is_spread) return true;
  }
  return false;
}

// `string_close` carries the closing quote plus whatever the target needs after it, such as Rust's
// `.to_string()`.
void Codegen::writePropValue(const ast::AttrValue& v, std::string_view string_close) {
  switch (v.kind) {
    case ast::AttrKind::string:
      write("\"");
      writeEscaped(v.text);
      write(string_close);
      break;
    case ast::AttrKind::expression:
      write(v.text);
      break;
    case ast::AttrKind::bare:
      write("true");
      break;
  }
  write(",\n");
}

void Codegen::writeValue(std::string_view expr) {
  write(syntax_.value_open);
  write(expr);
  write(syntax_.value_close);
}

void Codegen::writeStringAttr(std::string_view value) {
  // The quote is written with a backslash because it lands inside an open literal of the generated
  // code.
  write("=\\\"");
  writeEscaped(value);
  write("\\\"");
}

void Codegen::emitText(const ast::Text& t) {
  write(syntax_.literal_open);
  writeEscaped(t.content);
  write(syntax_.literal_close);
}

void Codegen::writeAttrs(const ast::Element& el) {
  for (const ast::Attribute& a : el.attrs) {
    if (a.is_spread) continue;
    write(" ");
    writeEscaped(a.name);
    switch (a.value.kind) {
      case ast::AttrKind::bare:
        break;
      case ast::AttrKind::string:
        writeStringAttr(a.value.text);
        break;
      case ast::AttrKind::expression:
        // Close the literal, write the value, open a new literal.
        write("=\\\"");
        // For `href={u}` in Go this gives `href=\"` at the end of one WriteString, a statement for
        // u, then a WriteString that begins with `\"`.
        write(syntax_.literal_close);
        writeValue(a.value.text);
        write(syntax_.literal_open);
        write("\\\"");
        break;
    }
  }
}

utils::Result<void> Codegen::emitElement(const ast::Element& el) {
  write(syntax_.literal_open);
  write("<");
  writeEscaped(el.tag);
  writeAttrs(el);
  // Tested after the attributes, so void elements keep theirs.
  if (isVoidElement(el.tag)) {
    // Children of a void element are dropped: HTML has no place for them.
    write(" />");
    write(syntax_.literal_close);
    return {};
  }
  write(">");
  write(syntax_.literal_close);
  ORV_TRY(emitNodes(el.children));
  write(syntax_.literal_open);
  write("</");
  writeEscaped(el.tag);
  write(">");
  write(syntax_.literal_close);
  return {};
}

utils::Result<void> Codegen::emitIfBlock(const ast::IfBlock& b) {
  write(syntax_.if_open);
  write(b.condition);
  write(syntax_.if_close);
  ORV_TRY(emitNodes(b.then_body));
  // Tests presence, not size: an empty `{else}` still writes an else branch with no statements.
  if (b.else_body) {
    write(syntax_.else_line);
    ORV_TRY(emitNodes(*b.else_body));
  }
  write(syntax_.block_end);
  return {};
}

}  // namespace qtx::codegen
