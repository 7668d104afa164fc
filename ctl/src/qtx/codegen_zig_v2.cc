#include "ctl/src/qtx/codegen_zig_v2.h"

#include <string>

namespace qtx::codegen_zig_v2 {

namespace {

constexpr std::string_view kOpen = "    try out.appendSlice(allocator, \"";
constexpr std::string_view kEnd = "\");\n";

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

utils::Result<void> CodegenZigV2::emitElement(const ast::Element& el) {
  return emitElementWith(el, kOpen, kEnd);
}

void CodegenZigV2::writeStringAttr(std::string_view value) {
  write("=\\\"");
  writeAttrInterpolated(value);
  write("\\\"");
}

void CodegenZigV2::writeExprAttr(std::string_view expr) {
  write("=\\\"\");\n    try appendValue(out, allocator, ");
  write(expr);
  write(");\n");
  write(kOpen);
  write("\\\"");
}

void CodegenZigV2::writeAttrInterpolated(std::string_view value) {
  size_t i = 0;
  while (i < value.size()) {
    size_t open = value.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = value.find('}', open + 1);
    if (close == std::string_view::npos) break;
    writeEscaped(value.substr(i, open - i));
    write("\");\n    try appendValue(out, allocator, ");
    write(value.substr(open + 1, close - open - 1));
    write(");\n");
    write(kOpen);
    i = close + 1;
  }
  writeEscaped(value.substr(i));
}

utils::Result<void> CodegenZigV2::emitComponent(const ast::Component& c) {
  write("    try ");
  write(c.name);
  write(".render(&out, allocator);\n");
  return {};
}

void CodegenZigV2::emitText(const ast::Text& t) {
  std::string_view s = t.content;
  while (!s.empty() && isWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWs(s.back())) s.remove_suffix(1);
  if (s.empty()) return;
  write(kOpen);
  writeEscaped(s);
  write(kEnd);
}

void CodegenZigV2::emitExpression(const ast::Expression& e) {
  write("    try appendValue(out, allocator, ");
  write(e.value);
  write(");\n");
}

utils::Result<void> CodegenZigV2::emitForLoop(const ast::ForLoop& f) {
  write("    for (");
  write(f.iter_expr);
  write(") |");
  write(f.iter_var);
  write("| {\n");
  ORV_TRY(emitNodes(f.body));
  write("    }\n");
  return {};
}

utils::Result<void> CodegenZigV2::emitIfBlock(const ast::IfBlock& b) {
  std::string head = "    if (" + std::string(b.condition) + ") {\n";
  return emitIfWith(b, head, "    } else {\n", "    }\n");
}

}  // namespace qtx::codegen_zig_v2
