#pragma once
// Byte lexer of qtx markup. It never copies input: every text it returns is
// a view into the input (or a fixed literal), so the input must outlive the
// tokens and the attributes. Line and column always agree with the bytes
// consumed, because every consuming step goes through advance().
// Not thread-safe; one lexer per block.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ctl/src/qtx/ast.h"
#include "lib/utils/error.h"

namespace qtx::lexer {

// Values are fixed; attr_name, attr_eq, attr_string, attr_expr and tag_name
// are never produced (attributes are read by readAttrs).
enum class TokenTag : uint8_t {
  open_tag_start = 0,
  close_tag_start = 1,
  tag_end = 2,
  self_close_end = 3,
  fragment_open = 4,
  fragment_close = 5,
  attr_name = 6,
  attr_eq = 7,
  attr_string = 8,
  attr_expr = 9,
  spread = 10,
  text = 11,
  expression = 12,
  for_open = 13,
  for_close = 14,
  if_open = 15,
  else_tag = 16,
  if_close = 17,
  tag_name = 18,
  eof = 19,
};

struct Token {
  std::string_view text;
  ast::Pos pos;
  TokenTag tag;
};

// Space, tab, line feed, carriage return.
bool isWhitespace(char c);
// ASCII letter, digit, '-', '.' or '_': the bytes of tag and attribute names.
bool isNameByte(char c);
// ASCII letter, digit or '_': the bytes of identifiers in the host source.
bool isIdentByte(char c);

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::optional<char> peek() const;
  std::optional<char> peekAt(size_t n) const;
  // REQUIRES: a byte remains.
  void advance();
  ast::Pos currentPos() const;
  bool atEnd() const { return pos_ >= src_.size(); }
  // The unread rest of the input.
  std::string_view rest() const { return src_.substr(pos_); }

  void skipWhitespace();
  std::string_view readName();
  // Up to (not including) the next '<' or '{', or to the end.
  std::string_view readText();
  // Called just after an opening '{'; consumes the matching '}'.
  // Fails with UnterminatedExpr at end of input.
  utils::Result<std::string_view> readBraceContent();
  // Called at a '"' or '\''. Fails with UnterminatedString.
  utils::Result<std::string_view> readQuotedString();
  // Attributes up to '/', '>', the end, or a byte that starts no name.
  // Fails with UnterminatedExpr, UnterminatedString or InvalidAttrValue.
  utils::Result<std::vector<ast::Attribute>> readAttrs();
  // tag_end for '>', self_close_end for '/' or "/>"; else ExpectedTagEnd.
  utils::Result<TokenTag> expectTagEnd();
  // Fails only with UnterminatedExpr.
  utils::Result<Token> next();

 private:
  Token lexTag(ast::Pos start);
  utils::Result<Token> lexCurly(ast::Pos start);
  bool restStartsWith(std::string_view s) const;
  void consume(size_t n);
  void consumeOptional(char c);
  // Scans to the '}' that closes depth 1 and consumes it, or to the end.
  void skipToMatchingBrace();

  std::string_view src_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t col_ = 1;
};

}  // namespace qtx::lexer
