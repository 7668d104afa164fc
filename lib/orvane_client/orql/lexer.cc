/*
 * Scans orql text byte by byte with a single cursor: advance() is the one place that moves pos_,
 * and it keeps line_ and col_ in step. next() drops whitespace, remembers where the token starts,
 * consumes one byte and dispatches on it. The scan methods for strings, numbers and words are
 * entered with that first byte already consumed, so they recover its index as pos_ - 1. Words are
 * read whole before they are looked up as keywords.
 */
#include "lib/orvane_client/orql/lexer.h"

#include <array>

namespace orvane_client::orql::lexer {

namespace {

struct Keyword {
  std::string_view text;
  TokenType type;
};

// Spellings match with their case, so AND is a plain identifier. A keyword longer than startsWith
// also needs the upper length bound in identifierType() raised.
constexpr std::array<Keyword, 18> kKeywords{{
    {"and", TokenType::kw_and},
    {"or", TokenType::kw_or},
    {"not", TokenType::kw_not},
    {"in", TokenType::kw_in},
    {"contains", TokenType::kw_contains},
    {"startsWith", TokenType::kw_starts_with},
    {"exists", TokenType::kw_exists},
    {"between", TokenType::kw_between},
    {"true", TokenType::kw_true},
    {"false", TokenType::kw_false},
    {"null", TokenType::kw_null},
    {"asc", TokenType::kw_asc},
    {"desc", TokenType::kw_desc},
    {"count", TokenType::kw_count},
    {"sum", TokenType::kw_sum},
    {"avg", TokenType::kw_avg},
    {"min", TokenType::kw_min},
    {"max", TokenType::kw_max},
}};

}  // namespace

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlphaNumeric(char c) { return isAlpha(c) || isDigit(c); }

// Indexes source_ unchecked, so callers test isAtEnd() first. Columns count bytes: a two-byte
// UTF-8 character moves col_ by two.
char Lexer::advance() {
  const char c = source_[pos_++];
  if (c == '\n') {
    ++line_;
    col_ = 1;
  } else {
    ++col_;
  }
  return c;
}

bool Lexer::match(char expected) {
  if (isAtEnd() || source_[pos_] != expected) return false;
  advance();
  return true;
}

Token Lexer::makeToken(TokenType type, std::string_view text, uint32_t start_col) const {
  return Token{text, line_, start_col, type};
}

// The text runs from start up to the cursor, so the whole token must be consumed before this is
// called.
Token Lexer::makeTokenAt(TokenType type, size_t start, uint32_t start_col) const {
  return makeToken(type, source_.substr(start, pos_ - start), start_col);
}

void Lexer::skipWhitespace() {
  while (!isAtEnd()) {
    const char c = source_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    advance();
  }
}

Token Lexer::next() {
  skipWhitespace();
  if (isAtEnd()) return makeToken(TokenType::eof, {}, col_);
  const uint32_t start_col = col_;
  const size_t start = pos_;
  const char c = advance();
  switch (c) {
    case '(': return makeToken(TokenType::lparen, "(", start_col);
    case ')': return makeToken(TokenType::rparen, ")", start_col);
    case '{': return makeToken(TokenType::lbrace, "{", start_col);
    case '}': return makeToken(TokenType::rbrace, "}", start_col);
    case '[': return makeToken(TokenType::lbracket, "[", start_col);
    case ']': return makeToken(TokenType::rbracket, "]", start_col);
    case ',': return makeToken(TokenType::comma, ",", start_col);
    case ':': return makeToken(TokenType::colon, ":", start_col);
    case '.': return makeToken(TokenType::dot, ".", start_col);
    case '=': return makeToken(TokenType::eq, "=", start_col);
    case '~': return makeToken(TokenType::tilde, "~", start_col);
    case '!':
      if (match('=')) return makeToken(TokenType::ne, "!=", start_col);
      return makeTokenAt(TokenType::invalid, start, start_col);
    case '>':
      if (match('=')) return makeToken(TokenType::gte, ">=", start_col);
      return makeToken(TokenType::gt, ">", start_col);
    case '<':
      if (match('=')) return makeToken(TokenType::lte, "<=", start_col);
      return makeToken(TokenType::lt, "<", start_col);
    case '"':
    case '\'':
      return scanString(c, start_col);
    case '-':
      // A minus belongs to a number only when a digit follows directly: -5 is one token, while "-
      // 5" gives an invalid token and then 5.
      if (!isAtEnd() && isDigit(peekChar())) return scanNumber(start_col);
      return makeTokenAt(TokenType::invalid, start, start_col);
    default:
      break;
  }
  if (isDigit(c)) return scanNumber(start_col);
  if (isAlpha(c)) return scanIdentifier(start_col);
  return makeTokenAt(TokenType::invalid, start, start_col);
}

Token Lexer::scanString(char quote, uint32_t start_col) {
  const size_t open = pos_ - 1;
  while (!isAtEnd()) {
    const char c = advance();
    if (c == quote) {
      // Drops both quotes. With 'ab' opening at index 4, the cursor stands at 8 after the closing
      // quote, and 8 - 4 - 2 leaves two bytes.
      return makeToken(TokenType::string, source_.substr(open + 1, pos_ - open - 2), start_col);
    }
    // A backslash takes the next byte with it, whatever it is.
    if (c == '\\' && !isAtEnd()) advance();
  }
  // Without a closing quote the invalid token reaches from the opening quote to the end of the
  // input, so the following call returns eof.
  return makeTokenAt(TokenType::invalid, open, start_col);
}

// Takes one dot at most, and only with a digit behind it: 1.2.3 reads as 1.2, a dot and 3, and in
// "1.limit" the dot stays a token of its own.
Token Lexer::scanNumber(uint32_t start_col) {
  const size_t start = pos_ - 1;
  bool seen_dot = false;
  while (!isAtEnd()) {
    const char c = peekChar();
    if (isDigit(c)) {
      advance();
    } else if (c == '.' && !seen_dot && pos_ + 1 < source_.size() && isDigit(source_[pos_ + 1])) {
      seen_dot = true;
      advance();
    } else {
      break;
    }
  }
  return makeTokenAt(TokenType::number, start, start_col);
}

Token Lexer::scanIdentifier(uint32_t start_col) {
  const size_t start = pos_ - 1;
  while (!isAtEnd() && isAlphaNumeric(peekChar())) advance();
  Token t = makeTokenAt(TokenType::identifier, start, start_col);
  t.type = identifierType(t.text);
  return t;
}

TokenType Lexer::identifierType(std::string_view text) {
  // The shortest keywords have 2 bytes (or, in) and the longest has 10 (startsWith), so words of
  // other lengths skip the table.
  if (text.size() < 2 || text.size() > 10) return TokenType::identifier;
  for (const Keyword& k : kKeywords) {
    if (k.text.size() == text.size() && k.text == text) return k.type;
  }
  return TokenType::identifier;
}

}  // namespace orvane_client::orql::lexer
