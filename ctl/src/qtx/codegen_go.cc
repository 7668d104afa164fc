#include "ctl/src/qtx/codegen_go.h"

#include <string>

namespace qtx::codegen_go {

namespace {

constexpr std::string_view kOpen = "b.WriteString(\"";
constexpr std::string_view kEnd = "\")\n";

}  // namespace

utils::Result<void> CodegenGo::emitElement(const ast::Element& el) {
  return emitElementWith(el, kOpen, kEnd);
}

void CodegenGo::writeStringAttr(std::string_view value) {
  write("=\\\"");
  writeEscaped(value);
  write("\\\"");
}

void CodegenGo::writeExprAttr(std::string_view expr) {
  write("=\\\"\")\nb.WriteString(html.EscapeString(fmt.Sprintf(\"%v\", ");
  write(expr);
  write(")))\n");
  write(kOpen);
  write("\\\"");
}

utils::Result<void> CodegenGo::emitComponent(const ast::Component& c) {
  bool has_props = false;
  for (const ast::Attribute& p : c.props) has_props = has_props || !p.is_spread;
  write(c.name);
  if (!has_props) {
    write("{}.Render(&b)\n");
    return {};
  }
  write("{\n");
  for (const ast::Attribute& p : c.props) {
    // A spread has no field name to assign to; like the element walk,
    // the generator passes it over.
    if (p.is_spread) continue;
    write("    ");
    std::string field(p.name);
    if (!field.empty() && field[0] >= 'a' && field[0] <= 'z') field[0] = field[0] - 'a' + 'A';
    write(field);
    write(": ");
    switch (p.value.kind) {
      case ast::AttrKind::string:
        write("\"");
        writeEscaped(p.value.text);
        write("\",\n");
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
  write("}.Render(&b)\n");
  return {};
}

void CodegenGo::emitText(const ast::Text& t) {
  write(kOpen);
  writeEscaped(t.content);
  write(kEnd);
}

void CodegenGo::emitExpression(const ast::Expression& e) {
  write("b.WriteString(html.EscapeString(fmt.Sprintf(\"%v\", ");
  write(e.value);
  write(")))\n");
}

utils::Result<void> CodegenGo::emitForLoop(const ast::ForLoop& f) {
  write("for _, ");
  write(f.iter_var);
  write(" := range ");
  write(f.iter_expr);
  write(" {\n");
  ORV_TRY(emitNodes(f.body));
  write("}\n");
  return {};
}

utils::Result<void> CodegenGo::emitIfBlock(const ast::IfBlock& b) {
  std::string head = "if " + std::string(b.condition) + " {\n";
  return emitIfWith(b, head, "} else {\n", "}\n");
}

}  // namespace qtx::codegen_go
