#pragma once
// Rust generator: unindented statements pushing onto the String `h`;
// values are HTML-escaped with the surrounding code's html_escape.

#include "ctl/src/qtx/codegen.h"

namespace qtx::codegen_rust {

class CodegenRust final : public codegen::Codegen {
 public:
  CodegenRust();

 protected:
  void emitComponent(const ast::Component& c) override;
  utils::Result<void> emitForLoop(const ast::ForLoop& f) override;
};

}  // namespace qtx::codegen_rust
