/*
 * Cuts markup into tokens on demand. next() skips whitespace, notes the position and looks at one
 * byte: after '<' lexTag() takes over, after '{' lexCurly(), and other bytes become text up to the
 * next '<' or '{'. An open_tag_start token ends right after the tag name, so the caller must go on
 * with readAttrs() and then expectTagEnd(); next() would read attributes as text. The read
 * position, line and column are the shared state and move forward only.
 */
#include "ctl/src/qtx/lexer.h"

namespace qtx::lexer {

using utils::Error;

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

bool isIdentByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<char> Lexer::peek() const {
  if (pos_ >= src_.size()) return std::nullopt;
  return src_[pos_];
}

std::optional<char> Lexer::peekAt(size_t n) const {
  if (pos_ + n >= src_.size()) return std::nullopt;
  return src_[pos_ + n];
}

// The byte is examined before pos_ moves, so a line feed still belongs to the line it ends: for
// 'a', a line feed and 'b' the positions are 1:1, 1:2 and 2:1. Columns count bytes, so a two-byte
// UTF-8 character moves col_ by 2.
void Lexer::advance() {
  if (src_[pos_] == '\n') {
    ++line_;
    col_ = 1;
  } else {
    ++col_;
  }
  ++pos_;
}

ast::Pos Lexer::currentPos() const {
  return ast::Pos{line_, col_, static_cast<uint32_t>(pos_)};
}

void Lexer::consume(size_t n) {
  for (size_t k = 0; k < n && pos_ < src_.size(); ++k) advance();
}

// An empty optional never equals a char, so at the end of input this does nothing and the
// precondition of advance() holds.
void Lexer::consumeOptional(char c) {
  if (peek() == c) advance();
}

bool Lexer::restStartsWith(std::string_view s) const { return rest().starts_with(s); }

void Lexer::skipWhitespace() {
  while (pos_ < src_.size() && isWhitespace(src_[pos_])) advance();
}

std::string_view Lexer::readName() {
  size_t start = pos_;
  while (pos_ < src_.size() && isNameByte(src_[pos_])) advance();
  return src_.substr(start, pos_ - start);
}

std::string_view Lexer::readText() {
  size_t start = pos_;
  while (pos_ < src_.size() && src_[pos_] != '<' && src_[pos_] != '{') advance();
  return src_.substr(start, pos_ - start);
}

// Depth starts at 1 for the '{' already consumed. With "a{b}c}" it goes 1, 2, 1, 0 and the result
// is "a{b}c". Braces alone are counted; quotes have no meaning here.
utils::Result<std::string_view> Lexer::readBraceContent() {
  size_t start = pos_;
  int depth = 1;
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) {
        std::string_view content = src_.substr(start, pos_ - start);
        advance();
        return content;
      }
    }
    advance();
  }
  return utils::fail(Error::UnterminatedExpr);
}

// The opening quote is remembered, so the other kind may appear inside the value. A backslash is
// an ordinary byte and does not escape a quote.
utils::Result<std::string_view> Lexer::readQuotedString() {
  char quote = src_[pos_];
  advance();
  size_t start = pos_;
  while (pos_ < src_.size()) {
    if (src_[pos_] == quote) {
      std::string_view value = src_.substr(start, pos_ - start);
      advance();
      return value;
    }
    advance();
  }
  return utils::fail(Error::UnterminatedString);
}

utils::Result<std::vector<ast::Attribute>> Lexer::readAttrs() {
  std::vector<ast::Attribute> attrs;
  for (;;) {
    skipWhitespace();
    auto c = peek();
    if (!c || *c == '/' || *c == '>') break;
    if (restStartsWith("{...")) {
      ast::Pos at = currentPos();
      consume(4);
      auto content = readBraceContent();
      if (!content) return utils::fail(content.error());
      attrs.push_back(ast::Attribute{"...", {ast::AttrKind::expression, *content}, at, true});
      continue;
    }
    ast::Pos at = currentPos();
    std::string_view name = readName();
    // The byte stays unread, so expectTagEnd() then fails with ExpectedTagEnd for input such as
    // `<a $x>`. Going on here would loop forever, as nothing was consumed.
    if (name.empty()) break;
    skipWhitespace();
    if (peek() != '=') {
      attrs.push_back(ast::Attribute{name, {ast::AttrKind::bare, {}}, at, false});
      continue;
    }
    advance();
    skipWhitespace();
    auto v = peek();
    if (!v) return utils::fail(Error::InvalidAttrValue);
    ast::AttrValue value;
    if (*v == '"' || *v == '\'') {
      auto s = readQuotedString();
      if (!s) return utils::fail(s.error());
      value = {ast::AttrKind::string, *s};
    } else if (*v == '{') {
      advance();
      auto content = readBraceContent();
      if (!content) return utils::fail(content.error());
      value = {ast::AttrKind::expression, *content};
    } else {
      return utils::fail(Error::InvalidAttrValue);
    }
    attrs.push_back(ast::Attribute{name, value, at, false});
  }
  return attrs;
}

utils::Result<TokenTag> Lexer::expectTagEnd() {
  skipWhitespace();
  auto c = peek();
  if (c == '>') {
    advance();
    return TokenTag::tag_end;
  }
  if (c == '/') {
    advance();
    consumeOptional('>');
    return TokenTag::self_close_end;
  }
  return utils::fail(Error::ExpectedTagEnd);
}

utils::Result<Token> Lexer::next() {
  skipWhitespace();
  ast::Pos start = currentPos();
  if (atEnd()) return Token{{}, start, TokenTag::eof};
  char c = src_[pos_];
  if (c == '<') {
    advance();
    return lexTag(start);
  }
  if (c == '{') {
    advance();
    return lexCurly(start);
  }
  return Token{readText(), start, TokenTag::text};
}

// Entered after '<' has been consumed, while start still points at it. Whitespace is not skipped,
// so `< a>` gives an open tag with an empty name.
Token Lexer::lexTag(ast::Pos start) {
  if (atEnd()) return Token{{}, start, TokenTag::open_tag_start};
  if (src_[pos_] == '/') {
    // Tested before a name is read, since `</>` would otherwise come out as a closing tag with an
    // empty name. The offset 1 counts from the '/'.
    if (peekAt(1) == '>') {
      consume(2);
      return Token{"</>", start, TokenTag::fragment_close};
    }
    advance();
    std::string_view name = readName();
    skipWhitespace();
    consumeOptional('>');
    return Token{name, start, TokenTag::close_tag_start};
  }
  if (src_[pos_] == '>') {
    advance();
    return Token{"<>", start, TokenTag::fragment_open};
  }
  return Token{readName(), start, TokenTag::open_tag_start};
}

// Unlike in readBraceContent(), reaching the end is no failure: an unclosed `{for` or `{if` header
// runs to the end of input, and the parser then reports the block as unclosed.
void Lexer::skipToMatchingBrace() {
  int depth = 1;
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    advance();
    if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return;
    }
  }
}

utils::Result<Token> Lexer::lexCurly(ast::Pos start) {
  // The raw form of `{for ...}` / `{if ...}` runs from its '{'.
  const size_t form_start = start.offset;
  skipWhitespace();
  if (restStartsWith("/for")) {
    consume(4);
    skipWhitespace();
    consumeOptional('}');
    return Token{"/for", start, TokenTag::for_close};
  }
  if (restStartsWith("/if")) {
    consume(3);
    skipWhitespace();
    consumeOptional('}');
    return Token{"/if", start, TokenTag::if_close};
  }
  if (restStartsWith("else")) {
    std::string_view r = rest();
    // A boundary is required so that `{elsewhere}` stays an expression. Parser::isElseTag() tests
    // for the same bytes and must agree with this line.
    if (r.size() == 4 || r[4] == ' ' || r[4] == '\n' || r[4] == '\r' || r[4] == '}') {
      consume(4);
      skipWhitespace();
      consumeOptional('}');
      return Token{"else", start, TokenTag::else_tag};
    }
  }
  if (restStartsWith("for ")) {
    consume(4);
    skipWhitespace();
    // The variable and `in` are stepped over without being kept; the token carries the raw form,
    // braces included, and Parser::parseForBlock() splits it later.
    readName();
    skipWhitespace();
    if (restStartsWith("in ")) consume(3);
    skipWhitespace();
    skipToMatchingBrace();
    return Token{src_.substr(form_start, pos_ - form_start), start, TokenTag::for_open};
  }
  if (restStartsWith("if ")) {
    consume(3);
    skipWhitespace();
    skipToMatchingBrace();
    return Token{src_.substr(form_start, pos_ - form_start), start, TokenTag::if_open};
  }
  if (restStartsWith("...")) {
    consume(3);
    auto content = readBraceContent();
    if (!content) return utils::fail(content.error());
    return Token{*content, start, TokenTag::spread};
  }
  auto content = readBraceContent();
  if (!content) return utils::fail(content.error());
  return Token{*content, start, TokenTag::expression};
}

}  // namespace qtx::lexer
