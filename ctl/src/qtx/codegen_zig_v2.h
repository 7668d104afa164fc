#pragma once
// Zig generator: statements of four spaces each that append to `out`
// through `allocator`; a quoted attribute value may splice in `{expr}`
// parts, and values go through `appendValue` of the file's preamble.

#include <string_view>

#include "ctl/src/qtx/codegen.h"

namespace qtx::codegen_zig_v2 {

class CodegenZigV2 final : public codegen::Codegen {
 public:
  CodegenZigV2();

 protected:
  // Trimmed; an empty text writes nothing.
  void emitText(const ast::Text& t) override;
  void writeStringAttr(std::string_view value) override;
  void emitComponent(const ast::Component& c) override;
  utils::Result<void> emitForLoop(const ast::ForLoop& f) override;
};

}  // namespace qtx::codegen_zig_v2
