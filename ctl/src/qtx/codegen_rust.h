#pragma once
// Rust generator: unindented statements pushing onto the String `h`;
// values are HTML-escaped with the surrounding code's html_escape.

#include <string_view>

#include "ctl/src/qtx/codegen.h"

namespace qtx::codegen_rust {

class CodegenRust final : public codegen::Codegen {
 protected:
  utils::Result<void> emitElement(const ast::Element& el) override;
  utils::Result<void> emitComponent(const ast::Component& c) override;
  void emitText(const ast::Text& t) override;
  void emitExpression(const ast::Expression& e) override;
  utils::Result<void> emitForLoop(const ast::ForLoop& f) override;
  utils::Result<void> emitIfBlock(const ast::IfBlock& b) override;
  void writeStringAttr(std::string_view value) override;
  void writeExprAttr(std::string_view expr) override;
};

}  // namespace qtx::codegen_rust
