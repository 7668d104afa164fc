/*
 * Supplies the Rust wrappers and writes component calls and for loops in Rust form; the base class
 * walks the rest.
 */
#include "ctl/src/qtx/codegen_rust.h"

namespace qtx::codegen_rust {

namespace {

constexpr codegen::Syntax kRust = {
    .literal_open = "h.push_str(\"",
    .literal_close = "\");\n",
    .value_open = "h.push_str(&html_escape(&format!(\"{}\", ",
    .value_close = ")));\n",
    .if_open = "if ",
    .if_close = " {\n",
    .else_line = "} else {\n",
    .block_end = "}\n",
};

}  // namespace

CodegenRust::CodegenRust() : Codegen(kRust) {}

void CodegenRust::emitComponent(const ast::Component& c) {
  write(c.name);
  write("::render(");
  if (!codegen::hasFieldProps(c)) {
    write("&Default::default(), &mut h);\n");
    return;
  }
  write("&");
  write(c.name);
  write(" {\n");
  for (const ast::Attribute& p : c.props) {
    if (p.is_spread) continue;
    write("    ");
    write(p.name);
    write(": ");
    // A Rust literal is a `&str`; `.to_string()` makes it an owned String for the field.
    writePropValue(p.value, "\".to_string()");
  }
  // Fills the fields no prop names, which needs the struct to implement Default.
  write("    ..Default::default()\n}, &mut h);\n");
}

utils::Result<void> CodegenRust::emitForLoop(const ast::ForLoop& f) {
  write("for ");
  write(f.iter_var);
  // Borrows the collection, so the loop does not consume it.
  write(" in &");
  write(f.iter_expr);
  write(" {\n");
  ORV_TRY(emitNodes(f.body));
  write(kRust.block_end);
  return {};
}

}  // namespace qtx::codegen_rust
