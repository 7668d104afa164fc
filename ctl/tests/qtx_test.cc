// In-process checks of the lexer, parser, generators, attribute parser and
// driver where the tree or a token is the observable result.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ctl/src/qtx/attr_parser.h"
#include "ctl/src/qtx/codegen.h"
#include "ctl/src/qtx/codegen_go.h"
#include "ctl/src/qtx/codegen_rust.h"
#include "ctl/src/qtx/codegen_zig_v2.h"
#include "ctl/src/qtx/compiler.h"
#include "ctl/src/qtx/lexer.h"
#include "ctl/src/qtx/parser.h"

namespace qtx {
namespace {

using lexer::Lexer;
using lexer::TokenTag;
using utils::Error;

// One input and the first token expected from it. Comparing the unread rest as well pins down
// exactly how many bytes the token consumed.
struct TokenCase {
  std::string input;
  TokenTag tag;
  std::string text;
  std::string rest;  // input left unread after the token
};

TEST(Lexer, BraceAndTagForms) {
  // Braces are matched by depth, so "{a {b} c}" is a single expression. Leading blanks are dropped
  // but trailing ones stay: "{ name }" gives "name ". End of input closes "{else" and "{for x in
  // xs" without an error. The closing form matches by prefix, so "{/format}" yields "/for" and
  // leaves "mat}" unread.
  const std::vector<TokenCase> cases = {
      {"{ name }", TokenTag::expression, "name ", ""},
      {"{a {b} c}", TokenTag::expression, "a {b} c", ""},
      // Quotes are not recognised inside braces.
      {"{\"}\"}", TokenTag::expression, "\"", "\"}"},
      {"{else}", TokenTag::else_tag, "else", ""},
      {"{else }", TokenTag::else_tag, "else", ""},
      {"{ else}", TokenTag::else_tag, "else", ""},
      {"{else", TokenTag::else_tag, "else", ""},
      {"{elsewhere}", TokenTag::expression, "elsewhere", ""},
      {"{else\t}", TokenTag::expression, "else\t", ""},
      {"{for}", TokenTag::expression, "for", ""},
      {"{if}", TokenTag::expression, "if", ""},
      {"{for x in items}<p/>", TokenTag::for_open, "{for x in items}", "<p/>"},
      {"{for x in f({a})}", TokenTag::for_open, "{for x in f({a})}", ""},
      {"{for x in xs", TokenTag::for_open, "{for x in xs", ""},
      {"{if a > b}x", TokenTag::if_open, "{if a > b}", "x"},
      {"{/format}", TokenTag::for_close, "/for", "mat}"},
      {"{ /if }", TokenTag::if_close, "/if", ""},
      {"{...props}", TokenTag::spread, "props", ""},
      {"<", TokenTag::open_tag_start, "", ""},
      {"< div", TokenTag::open_tag_start, "", " div"},
      {"<>", TokenTag::fragment_open, "<>", ""},
      {"</>", TokenTag::fragment_close, "</>", ""},
      {"</ul >x", TokenTag::close_tag_start, "ul", "x"},
      {"text  <b>", TokenTag::text, "text  ", "<b>"},
  };
  for (const auto& c : cases) {
    Lexer lx(c.input);
    auto tok = lx.next();
    ASSERT_TRUE(tok) << c.input;
    EXPECT_EQ(tok->tag, c.tag) << c.input;
    EXPECT_EQ(tok->text, c.text) << c.input;
    EXPECT_EQ(lx.rest(), c.rest) << c.input;
  }
}

TEST(Lexer, PositionsFollowConsumedBytes) {
  Lexer blank("  \n ");
  auto eof = blank.next();
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->tag, TokenTag::eof);
  EXPECT_EQ(eof->pos, (ast::Pos{2, 2, 4}));

  // A line feed inside a quoted value and inside braces moves the line.
  Lexer lx("<a t=\"x\ny\" u={p\nq}>\n{v}");
  // readAttrs() continues from where the tag-start token stopped, so that token has to be consumed
  // first.
  ASSERT_TRUE(lx.next());
  auto attrs = lx.readAttrs();
  ASSERT_TRUE(attrs);
  ASSERT_EQ(attrs->size(), 2u);
  EXPECT_EQ((*attrs)[1].pos, (ast::Pos{2, 4, 11}));
  ASSERT_TRUE(lx.expectTagEnd());
  auto v = lx.next();
  ASSERT_TRUE(v);
  // The line feeds at offsets 15 and 19 bring the line to 4. The position is that of the opening
  // brace, not of the v inside it.
  EXPECT_EQ(v->pos, (ast::Pos{4, 1, 20}));
}

TEST(Lexer, Attributes) {
  // Covers each value form in one tag: quoted with either quote, braces, no value, and a spread.
  // Blanks around "=" are accepted.
  Lexer lx("<div class=\"a\" x={n} a = 'x y' on {...rest} y={ {z} }>");
  ASSERT_TRUE(lx.next());
  auto attrs = lx.readAttrs();
  ASSERT_TRUE(attrs);
  ASSERT_EQ(attrs->size(), 6u);
  EXPECT_EQ((*attrs)[0].name, "class");
  EXPECT_EQ((*attrs)[0].value.kind, ast::AttrKind::string);
  EXPECT_EQ((*attrs)[0].value.text, "a");
  EXPECT_EQ((*attrs)[1].value.kind, ast::AttrKind::expression);
  EXPECT_EQ((*attrs)[1].value.text, "n");
  EXPECT_EQ((*attrs)[2].value.text, "x y");
  EXPECT_EQ((*attrs)[3].value.kind, ast::AttrKind::bare);
  EXPECT_TRUE((*attrs)[4].is_spread);
  EXPECT_EQ((*attrs)[4].name, "...");
  EXPECT_EQ((*attrs)[4].value.text, "rest");
  // Only the outer braces are removed; inner braces and the blanks next to them belong to the
  // expression text.
  EXPECT_EQ((*attrs)[5].value.text, " {z} ");
  EXPECT_EQ(lx.expectTagEnd().value(), TokenTag::tag_end);

  struct Bad {
    std::string input;
    Error error;
  };
  // None of these inputs starts with a tag, because readAttrs() can be called directly on a fresh
  // lexer. An unquoted value such as a=b is rejected just like a missing one.
  for (const Bad& b : std::vector<Bad>{{"a=", Error::InvalidAttrValue},
                                       {"a=b", Error::InvalidAttrValue},
                                       {"a=\"x", Error::UnterminatedString},
                                       {"a={x", Error::UnterminatedExpr},
                                       {"{...x", Error::UnterminatedExpr}}) {
    Lexer l(b.input);
    auto r = l.readAttrs();
    ASSERT_FALSE(r) << b.input;
    EXPECT_EQ(r.error(), b.error) << b.input;
  }
}

TEST(Lexer, TagEnds) {
  // The slash alone decides the result: "/ x" counts as a self-closing end even though no ">"
  // follows.
  for (std::string s : {"/>", " />", "/ x"}) {
    Lexer lx(s);
    EXPECT_EQ(lx.expectTagEnd().value(), TokenTag::self_close_end) << s;
  }
  Lexer open_slash("/ x");
  ASSERT_TRUE(open_slash.expectTagEnd());
  // Only the slash was consumed, so the blank after it is still unread.
  EXPECT_EQ(open_slash.rest(), " x");
  Lexer bad("{x}>");
  EXPECT_EQ(bad.expectTagEnd().error(), Error::ExpectedTagEnd);
}

// The tree holds views into its block, so every block stays alive here
// for the whole test.
class Parser : public ::testing::Test {
 protected:
  // Parses `block` and returns the root; diagnostics go to `diags`.
  ast::Node parse(const std::string& text, std::vector<std::string>* diags = nullptr);

  // A deque keeps its elements in place when it grows at the end. A vector could move the strings,
  // and views into short ones, whose characters are stored inside the string object, would dangle.
  std::deque<std::string> blocks_;
};

ast::Node Parser::parse(const std::string& text, std::vector<std::string>* diags) {
  // The parser gets the stored copy, not the argument, which may be a temporary that ends before
  // the tree does.
  const std::string& block = blocks_.emplace_back(text);
  parser::Parser p(block, "t.qtx");
  auto root = p.parseRoot();
  EXPECT_TRUE(root) << block;
  if (diags != nullptr) {
    for (const auto& d : p.diagnostics()) diags->push_back(d.message);
  }
  // After a failed parse an empty text node stands in, so the helper can still return. A caller
  // that then asks for another node type gets an exception from std::get.
  return root ? std::move(*root) : ast::Node{ast::Text{}};
}

TEST_F(Parser, TreeShapes) {
  std::vector<std::string> diags;
  ast::Node ul = parse("<ul>{for item in items}<li>{item}</li>{/for}</ul>", &diags);
  EXPECT_TRUE(diags.empty());
  const auto& children = std::get<ast::Element>(ul.v).children;
  ASSERT_EQ(children.size(), 1u);
  const auto& loop = std::get<ast::ForLoop>(children[0].v);
  EXPECT_EQ(loop.iter_var, "item");
  EXPECT_EQ(loop.iter_expr, "items");
  ASSERT_EQ(loop.body.size(), 1u);
  EXPECT_EQ(std::get<ast::Element>(loop.body[0].v).tag, "li");

  // Wraps the block in a fragment and picks out its first child. The result is a copy, since the
  // parsed tree is a temporary here; the views inside it still point into blocks_.
  auto ifOf = [this](const std::string& block) {
    return std::get<ast::IfBlock>(std::get<ast::Fragment>(parse("<>" + block + "</>").v)
                                      .children.at(0)
                                      .v);
  };
  // A missing else and an empty else are different results: no value in the first case, a value
  // with an empty list in the second.
  EXPECT_FALSE(ifOf("{if ok}<b/>{/if}").else_body.has_value());
  auto empty_else = ifOf("{if ok}<b/>{else}{/if}");
  ASSERT_TRUE(empty_else.else_body.has_value());
  EXPECT_TRUE(empty_else.else_body->empty());
  // A second {else} starts the else body afresh, so "y" is dropped and "z" is the only node left.
  auto twice = ifOf("{if a}x{else}y{else}z{/if}");
  ASSERT_EQ(twice.else_body->size(), 1u);
  EXPECT_EQ(std::get<ast::Text>((*twice.else_body)[0].v).content, "z");

  auto loopOf = [this](const std::string& block) {
    return std::get<ast::ForLoop>(
        std::get<ast::Fragment>(parse("<>" + block + "</>").v).children.at(0).v);
  };
  // The word "of" still opens a loop, but without " in " neither the variable nor the expression
  // is filled in.
  auto of_loop = loopOf("{for x of xs}{/for}");
  EXPECT_EQ(of_loop.iter_var, "");
  EXPECT_EQ(of_loop.iter_expr, "");

  // Trailing blanks on the same line are content and stay, as in "Hello " before <b>, whereas a
  // trailing line feed is trimmed.
  ast::Node p1 = parse("<p>Hello <b>you</b></p>");
  EXPECT_EQ(std::get<ast::Text>(std::get<ast::Element>(p1.v).children[0].v).content, "Hello ");
  ast::Node p2 = parse("<p>Hello\n<b/></p>");
  EXPECT_EQ(std::get<ast::Text>(std::get<ast::Element>(p2.v).children[0].v).content, "Hello");

  // Only the root node is read.
  ast::Node only_a = parse("<a/><b/>");
  EXPECT_EQ(std::get<ast::Element>(only_a.v).tag, "a");

  // The first letter of the whole name decides between component and element. In "ui.Card" the
  // capital after the dot does not count.
  EXPECT_EQ(parse("<Ui.Card/>").tag(), ast::NodeTag::component);
  EXPECT_EQ(parse("<ui.Card/>").tag(), ast::NodeTag::element);
  ast::Node card = parse("<Card title=\"x\"/>");
  EXPECT_TRUE(std::get<ast::Component>(card.v).self_closing);
  EXPECT_EQ(std::get<ast::Component>(card.v).props.size(), 1u);

  // A fragment closed by the enclosing element's tag, without a message.
  diags.clear();
  ast::Node div = parse("<div><>a</div>", &diags);
  EXPECT_TRUE(diags.empty());
  EXPECT_EQ(std::get<ast::Element>(div.v).children.at(0).tag(), ast::NodeTag::fragment);
}

// Markup mistakes do not fail parseRoot(): it still returns a root, and the problem shows up only
// in the diagnostics. A caller therefore has to ask hasErrors() as well as check the result.
TEST_F(Parser, DiagnosticsWithoutMarkup) {
  struct Case {
    std::string block;
    std::string message;
    ast::Pos pos;
  };
  const std::vector<Case> cases = {
      {" \n  ", "expected JSX content", {2, 3, 4}},
      {"{/if}", "unexpected control token", {1, 1, 0}},
      {"</div>", "unexpected token: div", {1, 1, 0}},
      {"{for x in xs}<p/>", "unclosed {for} block - missing {/for}", {1, 1, 0}},
      {"{for x in xs}<p/>\n", "unclosed {for} block - missing {/for}", {1, 1, 0}},
  };
  for (const auto& c : cases) {
    parser::Parser p(c.block, "t.qtx");
    auto root = p.parseRoot();
    ASSERT_TRUE(root) << c.block;
    ASSERT_EQ(p.diagnostics().size(), 1u) << c.block;
    EXPECT_EQ(p.diagnostics()[0].message, c.message);
    EXPECT_EQ(p.diagnostics()[0].pos, c.pos) << c.block;
    EXPECT_EQ(p.diagnostics()[0].src_file, "t.qtx");
    EXPECT_TRUE(p.hasErrors());
  }
}

// Repeats the opening and closing forms around a single "x"; with "<>", "</>" and 2 levels the
// result is "<><>x</></>".
std::string nested(const std::string& open, const std::string& close, int levels) {
  std::string s;
  for (int k = 0; k < levels; ++k) s += open;
  s += "x";
  for (int k = 0; k < levels; ++k) s += close;
  return s;
}

// Checks both sides of the depth limit for each nesting form. Input at the limit must pass through
// the parser and the Zig generator, and far deeper input must come back as an error instead of
// using up the stack.
TEST_F(Parser, NestingIsBounded) {
  const int limit = parser::kMaxDepth;
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"<div>", "</div>"}, {"<>", "</>"}, {"{if a}", "{/if}"}, {"{for a in b}", "{/for}"}};
  for (const auto& [open, close] : forms) {
    // Kept in a named string because the tree holds views into it and the generator reads them
    // later.
    const std::string at_limit = nested(open, close, limit);
    parser::Parser ok(at_limit, "t.qtx");
    auto root = ok.parseRoot();
    ASSERT_TRUE(root) << open << " " << utils::errorName(root.error());
    codegen_zig_v2::CodegenZigV2 gen;
    auto emitted = gen.emit(*root);
    EXPECT_TRUE(emitted) << open << " " << utils::errorName(emitted.error());

    std::string deep = nested(open, close, 100000);
    parser::Parser too_deep(deep, "t.qtx");
    auto r = too_deep.parseRoot();
    ASSERT_FALSE(r) << open;
    EXPECT_EQ(r.error(), Error::NestingTooDeep);
  }
}

// The generators differ on purpose of output here: Go and Rust emit a write of an empty string,
// while Zig emits nothing for the same node.
TEST(Codegen, GoAndRustWriteEmptyTextNodes) {
  ast::Node empty{ast::Text{"", {}}};
  codegen_go::CodegenGo go;
  ASSERT_TRUE(go.emit(empty));
  EXPECT_EQ(go.out(), "b.WriteString(\"\")\n");
  codegen_rust::CodegenRust rust;
  ASSERT_TRUE(rust.emit(empty));
  EXPECT_EQ(rust.out(), "h.push_str(\"\");\n");
  codegen_zig_v2::CodegenZigV2 zig;
  ASSERT_TRUE(zig.emit(empty));
  EXPECT_EQ(zig.out(), "");
}

TEST(Compiler, GeneratorFailureLeavesMarkerAndCountsAsError) {
  // With a limit of 1, the <p/> inside the <div> is one level too deep for the generator, which
  // forces the failure path with tiny input.
  codegen::setMaxDepthForTesting(1);
  compiler::CompileResult r =
      compiler::Compiler("fn f() {\n    return (<div><p/></div>);\n}\n", "g.qtx",
                         compiler::Target::zig)
          .compile();
  // The limit outlives this test, so it is reset before the checks and does not carry over to
  // later tests.
  codegen::setMaxDepthForTesting(0);
  EXPECT_TRUE(r.has_errors);
  EXPECT_NE(r.code.find("    // #line 2 \"g.qtx\"\n    // codegen error\n;\n}\n"), std::string::npos)
      << r.code;
}

TEST(Compiler, LineLookupMatchesRescan) {
  // Offsets past the end map to the last kept line; the map skips the
  // stripped lines.
  std::string src = "const std = @import(\"std\");\na\n\nb\n";
  compiler::StripResult s = compiler::stripQtxImports(src);
  EXPECT_EQ(s.code, "a\n\nb\n\n");
  EXPECT_EQ(s.line_map, (std::vector<uint32_t>{2, 3, 4, 5}));
  compiler::LineIndex idx(s.code, s.line_map);
  EXPECT_EQ(idx.origLine(0), 2u);
  EXPECT_EQ(idx.origLine(1), 2u);  // the line feed itself belongs to its line
  EXPECT_EQ(idx.origLine(2), 3u);
  EXPECT_EQ(idx.origLine(3), 4u);
  EXPECT_EQ(idx.origLine(1000), 5u);
}

TEST(AttrParser, Grammar) {
  // The two method entries have no comma between them and the list ends with one, so commas are
  // optional separators.
  auto r = attr_parser::parse(" name = \"/a\\\"b\" method=get method = POST , params=P,");
  ASSERT_TRUE(r);
  // An escaped quote does not end the string, and the backslash is kept: the value is the raw text
  // between the outer quotes.
  EXPECT_EQ(r->name, "/a\\\"b");
  EXPECT_EQ(r->method, ast::HttpMethod::post);  // a repeated key keeps the last value
  EXPECT_EQ(r->params_type, "P");
  EXPECT_FALSE(r->body_type.has_value());

  struct Bad {
    std::string content;
    Error error;
  };
  // In the second input the last quote is escaped, so the string never ends. Methods are accepted
  // as "get" or "POST", but the mixed-case "Post" is not.
  for (const Bad& b : std::vector<Bad>{{"name = \"x", Error::UnterminatedString},
                                       {"name = \"x\\\"", Error::UnterminatedString},
                                       {"name = \"x\", method = Post", Error::InvalidMethod},
                                       {"", Error::MissingName}}) {
    auto bad = attr_parser::parse(b.content);
    ASSERT_FALSE(bad) << b.content;
    EXPECT_EQ(bad.error(), b.error) << b.content;
  }
}

}  // namespace
}  // namespace qtx
