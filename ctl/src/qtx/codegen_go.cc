/*
 * Supplies the Go wrappers and the two statements whose shape is particular to Go, component calls
 * and range loops, while the base class walks the rest.
 */
#include "ctl/src/qtx/codegen_go.h"

#include <string>

namespace qtx::codegen_go {

namespace {

constexpr codegen::Syntax kGo = {
    .literal_open = "b.WriteString(\"",
    .literal_close = "\")\n",
    .value_open = "b.WriteString(html.EscapeString(fmt.Sprintf(\"%v\", ",
    .value_close = ")))\n",
    .if_open = "if ",
    .if_close = " {\n",
    .else_line = "} else {\n",
    .block_end = "}\n",
};

}  // namespace

CodegenGo::CodegenGo() : Codegen(kGo) {}

void CodegenGo::emitComponent(const ast::Component& c) {
  write(c.name);
  if (!codegen::hasFieldProps(c)) {
    write("{}.Render(&b)\n");
    return;
  }
  write("{\n");
  for (const ast::Attribute& p : c.props) {
    if (p.is_spread) continue;
    write("    ");
    std::string field(p.name);
    // Go exports only names that begin with an upper-case letter, so prop `title` sets field
    // `Title`; a first byte outside a-z stays as it is.
    if (!field.empty() && field[0] >= 'a' && field[0] <= 'z') field[0] = field[0] - 'a' + 'A';
    write(field);
    write(": ");
    writePropValue(p.value, "\"");
  }
  write("}.Render(&b)\n");
}

utils::Result<void> CodegenGo::emitForLoop(const ast::ForLoop& f) {
  // The blank identifier drops the index.
  write("for _, ");
  write(f.iter_var);
  write(" := range ");
  write(f.iter_expr);
  write(" {\n");
  ORV_TRY(emitNodes(f.body));
  write(kGo.block_end);
  return {};
}

}  // namespace qtx::codegen_go
