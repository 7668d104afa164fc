#pragma once
// Recursive-descent parser of one qtx markup block. Mistakes it can step
// over become diagnostics and parsing goes on, so a block with mistakes
// still yields a tree; lexical failures end the parse with an error value.
// Nesting is limited to kMaxDepth levels so that hostile input cannot
// exhaust the stack; deeper input ends the parse with NestingTooDeep.
// Not thread-safe; one parser per block.

#include <string>
#include <string_view>
#include <vector>

#include "ctl/src/qtx/ast.h"
#include "ctl/src/qtx/lexer.h"
#include "lib/utils/error.h"

namespace qtx::parser {

// Levels of nested elements, components, fragments and blocks accepted.
inline constexpr int kMaxDepth = 512;

class Parser {
 public:
  // `block` and `src_file` must outlive the parser and the returned tree.
  Parser(std::string_view block, std::string_view src_file)
      : lexer_(block), src_file_(src_file) {}

  // Parses the single root node; whatever follows it is not read.
  // Errors: UnterminatedExpr, UnterminatedString, InvalidAttrValue,
  // ExpectedTagEnd, NestingTooDeep. No tree is returned with an error.
  utils::Result<ast::Node> parseRoot();

  bool hasErrors() const;
  const std::vector<ast::Diagnostic>& diagnostics() const { return diagnostics_; }
  // One line per diagnostic on standard error: severity, message,
  // position (line:col and offset) and source file.
  void printDiagnostics() const;

 private:
  enum class Block { for_block, if_block };

  utils::Result<ast::Node> parseNode();
  ast::Node parseText();
  utils::Result<ast::Node> parseCurly();
  utils::Result<ast::Node> parseTag();
  utils::Result<ast::Node> parseElement(const lexer::Token& open);
  utils::Result<ast::Node> parseFragment(const lexer::Token& open);
  utils::Result<ast::Node> parseForBlock(const lexer::Token& open);
  utils::Result<ast::Node> parseIfBlock(const lexer::Token& open);
  utils::Result<void> parseChildren(std::string_view name, ast::NodeList& children);
  // Body loop shared by `for` and `if`; `else_body` is null for `for`.
  utils::Result<void> parseBlockBody(Block kind, ast::Pos open_pos, ast::NodeList& then_body,
                                     std::optional<ast::NodeList>* else_body);
  // Parses one child at '<', '{' or another byte and appends it.
  utils::Result<void> parseChildInto(ast::NodeList& list);
  bool isControlClose(std::string_view keyword) const;
  bool isElseTag() const;
  void err(ast::Pos pos, std::string message);

  lexer::Lexer lexer_;
  std::string_view src_file_;
  std::vector<ast::Diagnostic> diagnostics_;
  int depth_ = 0;
};

// True when `name` is written as a component (first byte 'A'..'Z').
bool isComponent(std::string_view name);

}  // namespace qtx::parser
