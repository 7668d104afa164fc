/*
 * Builds the tree by recursive descent over one lexer. The first byte selects a tag, a curly form
 * or text; elements, fragments and blocks then loop over parseChildInto(), which leads back into
 * the same methods. Each of these loops must look for its own closing form before it parses a
 * child, because parseTag() and parseCurly() treat closing forms as unexpected. Recoverable
 * mistakes go to diagnostics_ and leave a placeholder or partial node, while failures travel up as
 * error results, so a returned tree does not mean that hasErrors() is false.
 */
#include "ctl/src/qtx/parser.h"

#include "ctl/src/main/console.h"

namespace qtx::parser {

using lexer::TokenTag;
using utils::Error;

namespace {

std::string_view trimWs(std::string_view s) {
  while (!s.empty() && lexer::isWhitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && lexer::isWhitespace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimLeadingWs(std::string_view s) {
  while (!s.empty() && lexer::isWhitespace(s.front())) s.remove_prefix(1);
  return s;
}

// Removes every '{' and '}' at either end of a control form's text.
std::string_view stripBraces(std::string_view s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  return s;
}

ast::Node emptyText(ast::Pos pos) { return ast::Node{ast::Text{std::string(), pos}}; }

// Counts one level of nesting for as long as it lives.
class DepthGuard {
 public:
  // The counter is held by reference, so it drops again on every way out of the parsing method,
  // error returns included. Copying is deleted because a copy would decrement twice.
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

bool isComponent(std::string_view name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

void Parser::err(ast::Pos pos, std::string message) {
  diagnostics_.push_back(ast::Diagnostic{ast::Severity::err, std::move(message), pos, src_file_});
}

bool Parser::hasErrors() const {
  for (const auto& d : diagnostics_) {
    if (d.severity == ast::Severity::err) return true;
  }
  return false;
}

void Parser::printDiagnostics() const {
  for (const auto& d : diagnostics_) {
    std::string line;
    line += ast::severityName(d.severity);
    line += ": ";
    line += d.message;
    line += " at ";
    line += std::to_string(d.pos.line);
    line += ':';
    line += std::to_string(d.pos.col);
    line += " (offset ";
    line += std::to_string(d.pos.offset);
    line += ") in ";
    line += d.src_file;
    line += '\n';
    orvctl::writeStderr(line);
  }
}

// Blank input is a diagnostic, not a failure: the caller gets an empty text node and has to ask
// hasErrors().
utils::Result<ast::Node> Parser::parseRoot() {
  lexer_.skipWhitespace();
  if (lexer_.atEnd()) {
    ast::Pos at = lexer_.currentPos();
    err(at, "expected JSX content");
    return emptyText(at);
  }
  return parseNode();
}

utils::Result<ast::Node> Parser::parseNode() {
  lexer_.skipWhitespace();
  auto c = lexer_.peek();
  if (c == '<') return parseTag();
  if (c == '{') return parseCurly();
  return parseText();
}

// Outer whitespace is trimmed, but one blank is kept where the text ends in a space or tab and
// more input follows: "Hi  <b>" gives "Hi ", so the word stays apart from the tag. Text that ends
// in a line feed, or at the end of input, gets no blank.
ast::Node Parser::parseText() {
  ast::Pos at = lexer_.currentPos();
  std::string_view raw = lexer_.readText();
  std::string_view trimmed = trimWs(raw);
  std::string content(trimmed);
  if (!lexer_.atEnd() && !raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) {
    content += ' ';
  }
  return ast::Node{ast::Text{std::move(content), at}};
}

// Must not be called at the end of input. Each branch consumes at least one byte, be it the '<',
// the '{' or the first byte of text, and that is what makes the child loops finish.
utils::Result<void> Parser::parseChildInto(ast::NodeList& list) {
  auto c = lexer_.peek();
  utils::Result<ast::Node> node =
      c == '<' ? parseTag() : c == '{' ? parseCurly() : utils::Result<ast::Node>(parseText());
  if (!node) return utils::fail(node.error());
  list.push_back(std::move(*node));
  return {};
}

utils::Result<ast::Node> Parser::parseCurly() {
  auto tok = lexer_.next();
  if (!tok) return utils::fail(tok.error());
  switch (tok->tag) {
    case TokenTag::expression:
      return ast::Node{ast::Expression{tok->text, tok->pos}};
    case TokenTag::for_open:
      return parseForBlock(*tok);
    case TokenTag::if_open:
      return parseIfBlock(*tok);
    default:
      err(tok->pos, "unexpected control token");
      return emptyText(tok->pos);
  }
}

// Looks ahead without consuming and expects the lexer to stand at '{'. With "for" it accepts
// `{/for}` and `{ /for}`; a `{/if}` inside a for block is refused here and ends up in parseCurly()
// as an unexpected control token.
bool Parser::isControlClose(std::string_view keyword) const {
  std::string_view r = lexer_.rest();
  size_t k = 1;  // past the '{'
  while (k < r.size() && (r[k] == ' ' || r[k] == '\t')) ++k;
  if (k >= r.size() || r[k] != '/') return false;
  return r.substr(k + 1).starts_with(keyword);
}

bool Parser::isElseTag() const {
  std::string_view r = lexer_.rest();
  size_t k = 1;
  while (k < r.size() && (r[k] == ' ' || r[k] == '\t')) ++k;
  if (!r.substr(k).starts_with("else")) return false;
  k += 4;
  // This must match the boundary test in lexCurly(); otherwise next() could return an expression
  // where parseBlockBody() counts on an else token and drops it.
  return k >= r.size() || r[k] == ' ' || r[k] == '\n' || r[k] == '\r' || r[k] == '}';
}

utils::Result<void> Parser::parseBlockBody(Block kind, ast::Pos open_pos,
                                           ast::NodeList& then_body,
                                           std::optional<ast::NodeList>* else_body) {
  const char* unclosed = kind == Block::for_block ? "unclosed {for} block - missing {/for}"
                                                  : "unclosed {if} block - missing {/if}";
  const std::string_view keyword = kind == Block::for_block ? "for" : "if";
  ast::NodeList* current = &then_body;
  for (;;) {
    lexer_.skipWhitespace();
    if (lexer_.atEnd()) {
      // Also reached right after a child: a block that the end of input
      // closes always gets the diagnostic.
      err(open_pos, unclosed);
      return {};
    }
    char c = *lexer_.peek();
    if (c == '{') {
      if (isControlClose(keyword)) {
        auto tok = lexer_.next();
        if (!tok) return utils::fail(tok.error());
        return {};
      }
      // For a for block else_body is null, so an `{else}` falls through to parseCurly() and is
      // reported there.
      if (else_body != nullptr && isElseTag()) {
        auto tok = lexer_.next();
        if (!tok) return utils::fail(tok.error());
        // A second {else} starts the else list anew.
        else_body->emplace();
        // Must follow emplace(), which destroys the list that current may still point at.
        current = &**else_body;
        continue;
      }
    }
    ORV_TRY(parseChildInto(*current));
  }
}

utils::Result<ast::Node> Parser::parseForBlock(const lexer::Token& open) {
  // Checked before the guard counts this level: a block opens while depth_ is at most 511, so the
  // 512th level is the last one accepted.
  if (depth_ >= kMaxDepth) return utils::fail(Error::NestingTooDeep);
  DepthGuard guard(depth_);
  std::string_view header = trimLeadingWs(stripBraces(open.text));
  if (header.starts_with("for ")) header.remove_prefix(4);
  header = trimLeadingWs(header);
  ast::ForLoop loop;
  loop.pos = open.pos;
  // The first " in " splits the header. For "x in xs" it is found at 1, so the variable is
  // substr(0, 1), "x", and the iterated expression is substr(5), "xs". Without it both fields keep
  // their defaults and the body is parsed all the same.
  size_t in = header.find(" in ");
  if (in != std::string_view::npos) {
    loop.iter_var = trimWs(header.substr(0, in));
    loop.iter_expr = trimWs(header.substr(in + 4));
  }
  ORV_TRY(parseBlockBody(Block::for_block, open.pos, loop.body, nullptr));
  return ast::Node{std::move(loop)};
}

utils::Result<ast::Node> Parser::parseIfBlock(const lexer::Token& open) {
  if (depth_ >= kMaxDepth) return utils::fail(Error::NestingTooDeep);
  DepthGuard guard(depth_);
  std::string_view header = trimLeadingWs(stripBraces(open.text));
  if (header.starts_with("if ")) header.remove_prefix(3);
  ast::IfBlock block;
  block.condition = trimWs(header);
  block.pos = open.pos;
  ORV_TRY(parseBlockBody(Block::if_block, open.pos, block.then_body, &block.else_body));
  return ast::Node{std::move(block)};
}

utils::Result<ast::Node> Parser::parseTag() {
  auto tok = lexer_.next();
  if (!tok) return utils::fail(tok.error());
  if (tok->tag == TokenTag::open_tag_start) return parseElement(*tok);
  if (tok->tag == TokenTag::fragment_open) return parseFragment(*tok);
  // A closing tag directly inside a for or if block lands here, because parseBlockBody() does not
  // look for `</`.
  err(tok->pos, "unexpected token: " + std::string(tok->text));
  return emptyText(tok->pos);
}

// A closing tag with another name is reported but still consumed, and it ends this element. In
// `<a><b></a>` the `</a>` closes b, and a then runs to the end of input without a diagnostic of
// its own.
utils::Result<void> Parser::parseChildren(std::string_view name, ast::NodeList& children) {
  for (;;) {
    lexer_.skipWhitespace();
    if (lexer_.atEnd()) return {};  // an unclosed element is accepted silently
    if (lexer_.peek() == '<' && lexer_.peekAt(1) == '/') {
      if (lexer_.peekAt(2) == '>') return {};  // `</>` belongs to a fragment
      ast::Pos at = lexer_.currentPos();
      lexer_.advance();
      lexer_.advance();
      std::string_view closing = lexer_.readName();
      lexer_.skipWhitespace();
      if (lexer_.peek() == '>') lexer_.advance();
      if (closing != name) {
        err(at, "expected </" + std::string(name) + ">, found </" + std::string(closing) + ">");
      }
      return {};
    }
    ORV_TRY(parseChildInto(children));
  }
}

// Attributes and the tag end must be read in this order before any child, as next() does not know
// them. No name is special: `<br>` collects children like other tags unless it is written `<br/>`.
utils::Result<ast::Node> Parser::parseElement(const lexer::Token& open) {
  if (depth_ >= kMaxDepth) return utils::fail(Error::NestingTooDeep);
  DepthGuard guard(depth_);
  auto attrs = lexer_.readAttrs();
  if (!attrs) return utils::fail(attrs.error());
  auto end = lexer_.expectTagEnd();
  if (!end) return utils::fail(end.error());
  ast::NodeList children;
  const bool self_closing = *end == TokenTag::self_close_end;
  if (!self_closing) ORV_TRY(parseChildren(open.text, children));
  if (isComponent(open.text)) {
    return ast::Node{ast::Component{open.text, std::move(*attrs), std::move(children), open.pos,
                                    self_closing}};
  }
  return ast::Node{
      ast::Element{open.text, std::move(*attrs), std::move(children), open.pos, self_closing}};
}

utils::Result<ast::Node> Parser::parseFragment(const lexer::Token& open) {
  if (depth_ >= kMaxDepth) return utils::fail(Error::NestingTooDeep);
  DepthGuard guard(depth_);
  ast::Fragment frag;
  frag.pos = open.pos;
  for (;;) {
    lexer_.skipWhitespace();
    if (lexer_.atEnd()) {
      err(open.pos, "unclosed fragment <>");
      break;
    }
    // Stops at any closing tag but consumes just `</>`. In `<div><></div>` the fragment ends
    // without a diagnostic and div still finds its own closing tag.
    if (lexer_.peek() == '<' && lexer_.peekAt(1) == '/') {
      if (lexer_.peekAt(2) == '>') {
        lexer_.advance();
        lexer_.advance();
        lexer_.advance();
      }
      break;  // a `</name` is left to the enclosing element
    }
    ORV_TRY(parseChildInto(frag.children));
  }
  return ast::Node{std::move(frag)};
}

}  // namespace qtx::parser
