/*
 * Supplies the Zig wrappers and overrides text, quoted attributes, components and loops where Zig
 * output differs from the shared form. Brace splicing in quoted attributes reuses the base class's
 * value statement, so such parts are written the same way as expression nodes.
 */
#include "ctl/src/qtx/codegen_zig_v2.h"
#include "ctl/src/qtx/lexer.h"

namespace qtx::codegen_zig_v2 {

namespace {

constexpr codegen::Syntax kZig = {
    .literal_open = "    try out.appendSlice(allocator, \"",
    .literal_close = "\");\n",
    .value_open = "    try appendValue(out, allocator, ",
    .value_close = ");\n",
    .if_open = "    if (",
    .if_close = ") {\n",
    .else_line = "    } else {\n",
    .block_end = "    }\n",
};


}  // namespace

CodegenZigV2::CodegenZigV2() : Codegen(kZig) {}

void CodegenZigV2::writeStringAttr(std::string_view value) {
  write("=\\\"");
  // `{expr}` parts become value statements between literal pieces;
  // braces do not nest, and a '{' without a later '}' is text.
  size_t i = 0;
  while (i < value.size()) {
    size_t open = value.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = value.find('}', open + 1);
    if (close == std::string_view::npos) break;
    // For `btn {c} x` the pieces are `btn `, the value c and ` x`; the first `}` ends a part, so
    // `{a{b}` yields the expression `a{b`.
    writeEscaped(value.substr(i, open - i));
    write(kZig.literal_close);
    writeValue(value.substr(open + 1, close - open - 1));
    write(kZig.literal_open);
    i = close + 1;
  }
  writeEscaped(value.substr(i));
  write("\\\"");
}

void CodegenZigV2::emitComponent(const ast::Component& c) {
  write("    try ");
  write(c.name);
  write(".render(&out, allocator);\n");
}

void CodegenZigV2::emitText(const ast::Text& t) {
  std::string_view s = t.content;
  while (!s.empty() && lexer::isWhitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && lexer::isWhitespace(s.back())) s.remove_suffix(1);
  // Without this, the blanks between tags would each produce an empty append statement.
  if (s.empty()) return;
  write(kZig.literal_open);
  writeEscaped(s);
  write(kZig.literal_close);
}

utils::Result<void> CodegenZigV2::emitForLoop(const ast::ForLoop& f) {
  // Zig puts the iterated expression first and the loop variable between bars.
  write("    for (");
  write(f.iter_expr);
  write(") |");
  write(f.iter_var);
  write("| {\n");
  ORV_TRY(emitNodes(f.body));
  write(kZig.block_end);
  return {};
}

}  // namespace qtx::codegen_zig_v2
