#pragma once
// The orql tokenizer: turns a statement such as
//   users.filter(age > 21).orderBy(name, desc).limit(10)
// into tokens, one per next() call, without allocating and without failing:
// anything it cannot classify becomes an `invalid` token and the parser
// decides what is an error.
//
// Tokens point into the source (identifiers, keywords, numbers, strings,
// invalid bytes) or into fixed spellings (punctuation, operators), so the
// source must outlive every token taken from it. Strings keep their escapes
// as written (the text between the quotes, backslashes included).
//
// Thread-safety: a lexer belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane_client::orql::lexer {

// Values are in this order on purpose: kw_count..kw_max follow the order of
// ast::AggFunc, and the parser maps an aggregate keyword by its position.
enum class TokenType : uint8_t {
  identifier = 0,
  string = 1,
  number = 2,
  dot = 3,
  lparen = 4,
  rparen = 5,
  lbrace = 6,
  rbrace = 7,
  lbracket = 8,
  rbracket = 9,
  comma = 10,
  colon = 11,
  eq = 12,
  ne = 13,
  gt = 14,
  gte = 15,
  lt = 16,
  lte = 17,
  tilde = 18,
  kw_and = 19,
  kw_or = 20,
  kw_not = 21,
  kw_in = 22,
  kw_contains = 23,
  kw_starts_with = 24,
  kw_exists = 25,
  kw_between = 26,
  kw_true = 27,
  kw_false = 28,
  kw_null = 29,
  kw_asc = 30,
  kw_desc = 31,
  kw_count = 32,
  kw_sum = 33,
  kw_avg = 34,
  kw_min = 35,
  kw_max = 36,
  eof = 37,
  invalid = 38,
};

struct Token {
  std::string_view text;
  uint32_t line = 1;  // the lexer's line when the token was finished
  uint32_t col = 1;   // column of the token's first byte
  TokenType type = TokenType::eof;
};

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  // Skips whitespace (tab, LF, CR, space) and returns the next token; at
  // the end, `eof` on every call.
  Token next();

  // Index of the next unread byte.
  size_t pos() const { return pos_; }
  uint32_t line() const { return line_; }
  uint32_t col() const { return col_; }
  std::string_view source() const { return source_; }

 private:
  void skipWhitespace();
  Token scanString(char quote, uint32_t start_col);
  Token scanNumber(uint32_t start_col);
  Token scanIdentifier(uint32_t start_col);
  static TokenType identifierType(std::string_view text);

  char advance();
  char peekChar() const { return isAtEnd() ? '\0' : source_[pos_]; }
  bool match(char expected);
  bool isAtEnd() const { return pos_ >= source_.size(); }
  Token makeToken(TokenType type, std::string_view text, uint32_t start_col) const;
  Token makeTokenAt(TokenType type, size_t start, uint32_t start_col) const;

  std::string_view source_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t col_ = 1;
};

bool isAlpha(char c);
bool isDigit(char c);
bool isAlphaNumeric(char c);

}  // namespace orvane_client::orql::lexer
