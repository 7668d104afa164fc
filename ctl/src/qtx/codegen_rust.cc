#include "ctl/src/qtx/codegen_rust.h"

#include <string>

namespace qtx::codegen_rust {

namespace {

constexpr std::string_view kOpen = "h.push_str(\"";
constexpr std::string_view kEnd = "\");\n";

}  // namespace

utils::Result<void> CodegenRust::emitElement(const ast::Element& el) {
  return emitElementWith(el, kOpen, kEnd);
}

void CodegenRust::writeStringAttr(std::string_view value) {
  write("=\\\"");
  writeEscaped(value);
  write("\\\"");
}

void CodegenRust::writeExprAttr(std::string_view expr) {
  write("=\\\"\");\nh.push_str(&html_escape(&format!(\"{}\", ");
  write(expr);
  write(")));\n");
  write(kOpen);
  write("\\\"");
}

utils::Result<void> CodegenRust::emitComponent(const ast::Component& c) {
  bool has_props = false;
  for (const ast::Attribute& p : c.props) has_props = has_props || !p.is_spread;
  write(c.name);
  write("::render(");
  if (!has_props) {
    write("&Default::default()");
  } else {
    write("&");
    write(c.name);
    write(" {\n");
    for (const ast::Attribute& p : c.props) {
      // A spread has no field name; it is passed over as in elements.
      if (p.is_spread) continue;
      write("    ");
      write(p.name);
      write(": ");
      switch (p.value.kind) {
        case ast::AttrKind::string:
          write("\"");
          writeEscaped(p.value.text);
          write("\".to_string(),\n");
          break;
        case ast::AttrKind::expression:
          write(p.value.text);
          write(",\n");
          break;
        case ast::AttrKind::bare:
          write("true,\n");
          break;
      }
    }
    write("    ..Default::default()\n}");
  }
  write(", &mut h);\n");
  return {};
}

void CodegenRust::emitText(const ast::Text& t) {
  write(kOpen);
  writeEscaped(t.content);
  write(kEnd);
}

void CodegenRust::emitExpression(const ast::Expression& e) {
  write("h.push_str(&html_escape(&format!(\"{}\", ");
  write(e.value);
  write(")));\n");
}

utils::Result<void> CodegenRust::emitForLoop(const ast::ForLoop& f) {
  write("for ");
  write(f.iter_var);
  write(" in &");
  write(f.iter_expr);
  write(" {\n");
  ORV_TRY(emitNodes(f.body));
  write("}\n");
  return {};
}

utils::Result<void> CodegenRust::emitIfBlock(const ast::IfBlock& b) {
  std::string head = "if " + std::string(b.condition) + " {\n";
  return emitIfWith(b, head, "} else {\n", "}\n");
}

}  // namespace qtx::codegen_rust
