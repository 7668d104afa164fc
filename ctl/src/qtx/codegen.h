#pragma once
// Code generators: each turns the tree of one markup block into statements
// of its target language that build the block's HTML at run time. They
// share the node walk, the string-literal escape, the attribute walk and the
// void-element set; each target supplies what it writes per node kind.
// A generator never rejects a tree; names and expressions are written
// unchecked. Not thread-safe; one generator per block.

#include <string>
#include <string_view>

#include "ctl/src/qtx/ast.h"
#include "lib/utils/error.h"

namespace qtx::codegen {

// True for the 13 HTML void elements (exact, case-sensitive names).
bool isVoidElement(std::string_view tag);

// Appends `text` escaped for a double-quoted string literal: '"', '\\',
// line feed, carriage return and tab get backslash escapes; every other
// byte is copied unchanged.
void appendEscaped(std::string& out, std::string_view text);

// Test hook: sets the nesting limit of every generator; 0 restores the
// default (one level more than the parser accepts). Not thread-safe.
void setMaxDepthForTesting(int depth);

class Codegen {
 public:
  virtual ~Codegen() = default;

  // Writes the statements of `root` into out(). Fails with NestingTooDeep
  // when the tree is nested deeper than the parser accepts; out() then
  // holds a partial block that must not be used.
  utils::Result<void> emit(const ast::Node& root);

  const std::string& out() const { return out_; }

 protected:
  utils::Result<void> emitNode(const ast::Node& node);
  utils::Result<void> emitNodes(const ast::NodeList& nodes);

  void write(std::string_view s) { out_ += s; }
  void writeEscaped(std::string_view s) { appendEscaped(out_, s); }
  // The attribute walk of elements: skips spreads; writes " name" and the
  // value through writeStringAttr / writeExprAttr.
  void writeAttrs(const ast::Element& el);

  virtual utils::Result<void> emitElement(const ast::Element& el) = 0;
  virtual utils::Result<void> emitComponent(const ast::Component& c) = 0;
  virtual void emitText(const ast::Text& t) = 0;
  virtual void emitExpression(const ast::Expression& e) = 0;
  virtual utils::Result<void> emitForLoop(const ast::ForLoop& f) = 0;
  virtual utils::Result<void> emitIfBlock(const ast::IfBlock& b) = 0;
  virtual void writeStringAttr(std::string_view value) = 0;
  virtual void writeExprAttr(std::string_view expr) = 0;

  // Writes an element as `open` + esc(tag) + attributes + `>` + `stmt_end`,
  // its children and `open` + "</" + esc(tag) + ">" + `stmt_end`; a void
  // element is written as " />" + `stmt_end` alone. Shared by the targets,
  // whose statements differ only in the call around the literal.
  utils::Result<void> emitElementWith(const ast::Element& el, std::string_view open,
                                      std::string_view stmt_end);
  // Writes `head`, the then-body, "} else {" and the else-body when present,
  // and `close`.
  utils::Result<void> emitIfWith(const ast::IfBlock& b, std::string_view head,
                                 std::string_view else_line, std::string_view close);

 private:
  std::string out_;
  int depth_ = 0;
};

}  // namespace qtx::codegen
