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

// How a target writes its two kinds of statement: a literal piece
// (`literal_open` + escaped text + `literal_close`) and a value
// (`value_open` + expression + `value_close`); the block statements
// (`if_open` + condition + `if_close`, `else_line`, `block_end`) close the
// set.
struct Syntax {
  std::string_view literal_open;
  std::string_view literal_close;
  std::string_view value_open;
  std::string_view value_close;
  std::string_view if_open;
  std::string_view if_close;
  std::string_view else_line;
  std::string_view block_end;
};

// True when the component has a prop other than a spread; a spread has no
// field name to assign to, so the generators pass it over as in elements.
bool hasFieldProps(const ast::Component& c);

class Codegen {
 public:
  virtual ~Codegen() = default;

  // Writes the statements of `root` into out(). Fails with NestingTooDeep
  // when the tree is nested deeper than the parser accepts; out() then
  // holds a partial block that must not be used.
  utils::Result<void> emit(const ast::Node& root);

  const std::string& out() const { return out_; }

 protected:
  explicit Codegen(const Syntax& syntax) : syntax_(syntax) {}

  utils::Result<void> emitNode(const ast::Node& node);
  utils::Result<void> emitNodes(const ast::NodeList& nodes);

  void write(std::string_view s) { out_ += s; }
  void writeEscaped(std::string_view s) { appendEscaped(out_, s); }
  // Writes a component prop's value in a struct literal followed by ",\n":
  // a string as '"' + escaped value + `string_close`, an expression as
  // written, a bare prop as true.
  void writePropValue(const ast::AttrValue& v, std::string_view string_close);
  // Writes a value statement for `expr`.
  void writeValue(std::string_view expr);
  const Syntax& syntax() const { return syntax_; }

  // Element: the literal start tag with the attributes spliced in, the
  // children and the end tag; a void element gets " />" and no children.
  utils::Result<void> emitElement(const ast::Element& el);
  // Text: the content as the parser left it, as one literal (Go, Rust).
  virtual void emitText(const ast::Text& t);
  // A quoted attribute value, escaped as written (Go, Rust).
  virtual void writeStringAttr(std::string_view value);
  utils::Result<void> emitIfBlock(const ast::IfBlock& b);

  virtual void emitComponent(const ast::Component& c) = 0;
  virtual utils::Result<void> emitForLoop(const ast::ForLoop& f) = 0;

 private:
  // The attribute walk of elements: skips spreads; writes " name" and the
  // value.
  void writeAttrs(const ast::Element& el);

  const Syntax& syntax_;
  std::string out_;
  int depth_ = 0;
};

}  // namespace qtx::codegen
