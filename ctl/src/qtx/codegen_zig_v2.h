#pragma once
// Zig generator: statements of four spaces each that append to `out`
// through `allocator`; a quoted attribute value may splice in `{expr}`
// parts, and values go through `appendValue` of the file's preamble.

#include <string_view>

#include "ctl/src/qtx/codegen.h"

namespace qtx::codegen_zig_v2 {

class CodegenZigV2 final : public codegen::Codegen {
 protected:
  utils::Result<void> emitElement(const ast::Element& el) override;
  utils::Result<void> emitComponent(const ast::Component& c) override;
  void emitText(const ast::Text& t) override;
  void emitExpression(const ast::Expression& e) override;
  utils::Result<void> emitForLoop(const ast::ForLoop& f) override;
  utils::Result<void> emitIfBlock(const ast::IfBlock& b) override;
  void writeStringAttr(std::string_view value) override;
  void writeExprAttr(std::string_view expr) override;

 private:
  void writeAttrInterpolated(std::string_view value);
};

}  // namespace qtx::codegen_zig_v2
