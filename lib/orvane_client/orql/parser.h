#pragma once
// The orql parser: one statement to a query tree, by recursive descent with
// one token of lookahead.
//
//   statement := store { "." operation }
//   operation := filter(cond {(and|or) cond}) | get(value) | pluck(path,...)
//              | groupBy(path,...) | orderBy(path [, asc|desc]) | limit(n)
//              | skip(n) | after('cursor') | count() | aggregate(spec,...)
//              | insert({json}) | set({json}) | delete()
//
// The first token after the chain that is not a "." ends the statement;
// whatever follows is ignored. The first error met is returned, without a
// position: ExpectedIdentifier, UnknownOperation, ExpectedLParen,
// ExpectedRParen, ExpectedOperator, ExpectedValue, UnexpectedToken,
// ExpectedColon or InvalidNumber.
//
// The tree's names and string values are views into `statement`, which
// must outlive the tree, except the names of field paths written with
// blanks around their dots, which the tree holds itself: blanks between
// tokens never matter, so "a . b" names the field a.b.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orvane_client/orql/ast.h"
#include "lib/orvane_client/orql/lexer.h"
#include "lib/utils/error.h"

namespace orvane_client::orql::parser {

class Parser {
 public:
  explicit Parser(std::string_view statement);

  [[nodiscard]] utils::Result<ast::QueryAST> parse();

 private:
  void advance() { current_ = lexer_.next(); }
  bool check(lexer::TokenType type) const { return current_.type == type; }
  [[nodiscard]] utils::Result<void> expectToken(lexer::TokenType type, utils::Error err);
  [[nodiscard]] utils::Result<std::string_view> expectIdentifier();

  [[nodiscard]] utils::Result<void> parseOperation(ast::QueryAST& q);
  [[nodiscard]] utils::Result<void> parseFilterOp(ast::QueryAST& q);
  [[nodiscard]] utils::Result<void> parseGetOp(ast::QueryAST& q);
  [[nodiscard]] utils::Result<void> parsePathList(std::vector<std::string_view>& out);
  [[nodiscard]] utils::Result<void> parseOrderByOp(ast::QueryAST& q);
  [[nodiscard]] utils::Result<uint32_t> parseCount();
  [[nodiscard]] utils::Result<void> parseAfterOp(ast::QueryAST& q);
  [[nodiscard]] utils::Result<void> parseAggregateOp(ast::QueryAST& q);
  [[nodiscard]] utils::Result<ast::AggregationExpr> parseAggSpec();
  [[nodiscard]] utils::Result<std::string> parseJsonRaw();
  [[nodiscard]] utils::Result<ast::FilterExpr> parseCondition();
  [[nodiscard]] utils::Result<ast::FilterOp> parseOperator();
  [[nodiscard]] utils::Result<std::string_view> parseFieldPath();
  [[nodiscard]] utils::Result<ast::Value> parseValue();

  std::string_view source_;
  // Moved into the tree that parse() returns.
  std::vector<std::shared_ptr<const std::string>> path_names_;
  lexer::Lexer lexer_;
  lexer::Token current_;
  // Nesting of array values being read; bounded so that a statement of
  // many "[" cannot exhaust the stack.
  int array_depth_ = 0;
};

// Deepest nesting of array values accepted (UnexpectedToken beyond it).
inline constexpr int kMaxArrayDepth = 64;

}  // namespace orvane_client::orql::parser

namespace orvane_client::orql {
// Parses one statement; see parser::Parser.
[[nodiscard]] utils::Result<ast::QueryAST> parse(std::string_view statement);
}  // namespace orvane_client::orql

// The short name used by callers: orql::parse, orql::ast::QueryAST, ...
namespace orql = orvane_client::orql;
