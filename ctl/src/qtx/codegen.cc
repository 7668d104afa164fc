#include "ctl/src/qtx/codegen.h"

#include <array>

#include "ctl/src/qtx/parser.h"

namespace qtx::codegen {

namespace {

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
  if (depth_ >= limit) return utils::fail(utils::Error::NestingTooDeep);
  ++depth_;
  utils::Result<void> r;
  switch (node.tag()) {
    case ast::NodeTag::element:
      r = emitElement(std::get<ast::Element>(node.v));
      break;
    case ast::NodeTag::component:
      r = emitComponent(std::get<ast::Component>(node.v));
      break;
    case ast::NodeTag::text:
      emitText(std::get<ast::Text>(node.v));
      break;
    case ast::NodeTag::expression:
      emitExpression(std::get<ast::Expression>(node.v));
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
        writeExprAttr(a.value.text);
        break;
    }
  }
}

utils::Result<void> Codegen::emitElementWith(const ast::Element& el, std::string_view open,
                                             std::string_view stmt_end) {
  write(open);
  write("<");
  writeEscaped(el.tag);
  writeAttrs(el);
  if (isVoidElement(el.tag)) {
    // Children of a void element are dropped: HTML has no place for them.
    write(" />");
    write(stmt_end);
    return {};
  }
  write(">");
  write(stmt_end);
  ORV_TRY(emitNodes(el.children));
  write(open);
  write("</");
  writeEscaped(el.tag);
  write(">");
  write(stmt_end);
  return {};
}

utils::Result<void> Codegen::emitIfWith(const ast::IfBlock& b, std::string_view head,
                                        std::string_view else_line, std::string_view close) {
  write(head);
  ORV_TRY(emitNodes(b.then_body));
  if (b.else_body) {
    write(else_line);
    ORV_TRY(emitNodes(*b.else_body));
  }
  write(close);
  return {};
}

}  // namespace qtx::codegen
