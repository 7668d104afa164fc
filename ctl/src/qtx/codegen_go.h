#pragma once
// Go generator: unindented statements writing to the builder `b`; values
// are HTML-escaped with html.EscapeString at run time.

#include "ctl/src/qtx/codegen.h"

namespace qtx::codegen_go {

class CodegenGo final : public codegen::Codegen {
 public:
  CodegenGo();

 protected:
  void emitComponent(const ast::Component& c) override;
  utils::Result<void> emitForLoop(const ast::ForLoop& f) override;
};

}  // namespace qtx::codegen_go
