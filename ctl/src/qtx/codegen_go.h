#pragma once
// Go generator: unindented statements writing to the builder `b`; values
// are HTML-escaped with html.EscapeString at run time.

#include <string_view>

#include "ctl/src/qtx/codegen.h"

namespace qtx::codegen_go {

class CodegenGo final : public codegen::Codegen {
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

}  // namespace qtx::codegen_go
