/*
 * Turns the tokens of one statement into an ast::QueryAST. current_ holds the one token not yet
 * consumed and lexer_ stands just past it; a method that succeeds leaves current_ on the first
 * token it did not use. parse() reads the store and then loops over the operations, while
 * parseOperation() checks both parentheses and has the arguments between them written into the
 * tree. A failure ends the descent and the partly filled tree is dropped. A Parser serves a single
 * statement, since parse() uses up the lexer and moves path_names_ away.
 */
#include "lib/orvane_client/orql/parser.h"

#include <charconv>

namespace orvane_client::orql::parser {

using lexer::TokenType;
using utils::Error;
using utils::fail;
using utils::Result;

namespace {

enum class OpName {
  filter, get, pluck, groupBy, orderBy, limit, skip, after, count, aggregate, insert, set, delete_
};

std::optional<OpName> lookupOperation(std::string_view name) {
  static constexpr std::pair<std::string_view, OpName> kNames[] = {
      {"filter", OpName::filter}, {"get", OpName::get},         {"pluck", OpName::pluck},
      {"groupBy", OpName::groupBy}, {"orderBy", OpName::orderBy}, {"limit", OpName::limit},
      {"skip", OpName::skip},     {"after", OpName::after},     {"aggregate", OpName::aggregate},
      {"insert", OpName::insert}, {"set", OpName::set},         {"delete", OpName::delete_},
      {"count", OpName::count},
  };
  for (const auto& [text, op] : kNames) {
    if (text == name) return op;
  }
  return std::nullopt;
}

}  // namespace

// Reads the first token at once, because the methods look at current_ before they advance. Left at
// its default it would be eof, and parse() would fail with ExpectedIdentifier.
Parser::Parser(std::string_view statement) : source_(statement), lexer_(statement) {
  current_ = lexer_.next();
}

Result<void> Parser::expectToken(TokenType type, Error err) {
  if (!check(type)) return fail(err);
  advance();
  return {};
}

// The text is taken out of current_ before advance() overwrites it; the view stays valid because
// identifier text points into the statement. Keywords have their own token types, so a store or an
// aggregate result named count or min is refused here.
Result<std::string_view> Parser::expectIdentifier() {
  if (!check(TokenType::identifier)) return fail(Error::ExpectedIdentifier);
  const std::string_view text = current_.text;
  advance();
  return text;
}

Result<ast::QueryAST> Parser::parse() {
  ast::QueryAST q;
  auto store = expectIdentifier();
  if (!store) return fail(store.error());
  q.store = *store;
  // The chain ends at the first token that is not a dot; anything after it
  // is not part of the statement.
  while (check(TokenType::dot)) {
    advance();
    ORV_TRY(parseOperation(q));
  }
  // Field views in the tree may point at these strings, so they have to leave with it before the
  // parser is destroyed.
  q.path_names = std::move(path_names_);
  return q;
}

Result<void> Parser::parseOperation(ast::QueryAST& q) {
  OpName op;
  // The lexer types count as a keyword, because it is also an aggregate function, so it comes in
  // through the second branch. Another keyword after the dot, such as min, gives
  // ExpectedIdentifier, while an unlisted name gives UnknownOperation.
  if (check(TokenType::identifier)) {
    auto found = lookupOperation(current_.text);
    if (!found || *found == OpName::count) return fail(Error::UnknownOperation);
    op = *found;
  } else if (check(TokenType::kw_count)) {
    op = OpName::count;
  } else {
    return fail(Error::ExpectedIdentifier);
  }
  advance();
  ORV_TRY(expectToken(TokenType::lparen, Error::ExpectedLParen));
  // Operations may repeat. filter, get and orderBy add to what is there, while the others
  // overwrite their field: limit(5).limit(10) leaves 10.
  switch (op) {
    case OpName::filter: ORV_TRY(parseFilterOp(q)); break;
    case OpName::get: ORV_TRY(parseGetOp(q)); break;
    case OpName::pluck: {
      std::vector<std::string_view> paths;
      ORV_TRY(parsePathList(paths));
      q.projection = std::move(paths);
      break;
    }
    case OpName::groupBy: {
      std::vector<std::string_view> paths;
      ORV_TRY(parsePathList(paths));
      q.group_by = std::move(paths);
      break;
    }
    case OpName::orderBy: ORV_TRY(parseOrderByOp(q)); break;
    case OpName::limit: {
      auto n = parseCount();
      if (!n) return fail(n.error());
      q.limit_val = *n;
      break;
    }
    case OpName::skip: {
      auto n = parseCount();
      if (!n) return fail(n.error());
      q.skip_val = *n;
      break;
    }
    case OpName::after: ORV_TRY(parseAfterOp(q)); break;
    case OpName::count: q.query_type = ast::QueryType::count; break;
    case OpName::aggregate: ORV_TRY(parseAggregateOp(q)); break;
    case OpName::insert:
    case OpName::set: {
      auto raw = parseJsonRaw();
      if (!raw) return fail(raw.error());
      // insert, set and delete share one slot, so the last of them in the chain is the one the
      // tree keeps. set is stored as an update.
      q.mutation = ast::Mutation{
          op == OpName::insert ? ast::MutationKind::insert : ast::MutationKind::update,
          std::move(*raw)};
      break;
    }
    // Parses without any filter before it; the builder is where a delete without a condition is
    // refused.
    case OpName::delete_: q.mutation = ast::Mutation{ast::MutationKind::delete_, {}}; break;
  }
  return expectToken(TokenType::rparen, Error::ExpectedRParen);
}

// The connective is stored on the condition to its left: for "a = 1 and b = 2" the entry for a
// gets and_, and the entry for b keeps its initial logic. The list is flat, with no grouping or
// precedence applied here.
Result<void> Parser::parseFilterOp(ast::QueryAST& q) {
  auto first = parseCondition();
  if (!first) return fail(first.error());
  q.filters.push_back(std::move(*first));
  while (check(TokenType::kw_and) || check(TokenType::kw_or)) {
    q.filters.back().logic = check(TokenType::kw_and) ? ast::LogicOp::and_ : ast::LogicOp::or_;
    advance();
    auto next = parseCondition();
    if (!next) return fail(next.error());
    q.filters.push_back(std::move(*next));
  }
  return {};
}

// A read by key becomes an ordinary equality filter on _key plus a limit of 1. It replaces an
// earlier limit, and a later limit() replaces it in turn.
Result<void> Parser::parseGetOp(ast::QueryAST& q) {
  auto v = parseValue();
  if (!v) return fail(v.error());
  q.filters.push_back({"_key", std::move(*v), ast::FilterOp::eq, ast::LogicOp::none});
  q.limit_val = 1;
  return {};
}

Result<void> Parser::parsePathList(std::vector<std::string_view>& out) {
  while (true) {
    auto path = parseFieldPath();
    if (!path) return fail(path.error());
    out.push_back(*path);
    if (!check(TokenType::comma)) return {};
    advance();
  }
}

// Each call takes one path, and the word after the comma must be asc or desc. Several sort keys
// need several calls: orderBy(a).orderBy(b, desc) gives a ascending, then b descending.
Result<void> Parser::parseOrderByOp(ast::QueryAST& q) {
  auto path = parseFieldPath();
  if (!path) return fail(path.error());
  ast::OrderByExpr o{*path, ast::OrderDir::asc};
  if (check(TokenType::comma)) {
    advance();
    if (check(TokenType::kw_asc)) {
      o.direction = ast::OrderDir::asc;
    } else if (check(TokenType::kw_desc)) {
      o.direction = ast::OrderDir::desc;
    } else {
      return fail(Error::UnexpectedToken);
    }
    advance();
  }
  if (!q.order_by) q.order_by.emplace();
  q.order_by->push_back(o);
  return {};
}

// Accepts whole numbers from 0 to 4294967295. For 1.5 from_chars stops at the dot, short of the
// end, and 4294967296 is out of range; both give InvalidNumber. It does not take a minus into an
// unsigned value, hence the separate branch, where -0 leaves v at 0.
Result<uint32_t> Parser::parseCount() {
  if (!check(TokenType::number)) return fail(Error::ExpectedValue);
  std::string_view t = current_.text;
  uint32_t v = 0;
  if (t.front() == '-') {
    // Only minus zero is a count.
    if (t.find_first_not_of('0', 1) != std::string_view::npos) return fail(Error::InvalidNumber);
  } else {
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return fail(Error::InvalidNumber);
  }
  advance();
  return v;
}

Result<void> Parser::parseAfterOp(ast::QueryAST& q) {
  if (!check(TokenType::string)) return fail(Error::ExpectedValue);
  q.after_val = current_.text;
  advance();
  return {};
}

Result<void> Parser::parseAggregateOp(ast::QueryAST& q) {
  // Collected apart from the tree and stored once the list is complete, so a second aggregate()
  // replaces the first list instead of extending it.
  std::vector<ast::AggregationExpr> specs;
  while (true) {
    auto spec = parseAggSpec();
    if (!spec) return fail(spec.error());
    specs.push_back(*spec);
    if (!check(TokenType::comma)) break;
    advance();
  }
  q.aggregations = std::move(specs);
  return {};
}

Result<ast::AggregationExpr> Parser::parseAggSpec() {
  ast::AggregationExpr a;
  auto name = expectIdentifier();
  if (!name) return fail(name.error());
  a.name = *name;
  ORV_TRY(expectToken(TokenType::colon, Error::ExpectedColon));
  // The function is found by its distance from kw_count: sum has value 33, and 33 - 32 gives 1,
  // the second AggFunc. The range check keeps other tokens from being cast to a function that does
  // not exist.
  const auto t = static_cast<uint8_t>(current_.type);
  const auto first = static_cast<uint8_t>(TokenType::kw_count);
  if (t < first || t > static_cast<uint8_t>(TokenType::kw_max)) {
    return fail(Error::UnexpectedToken);
  }
  // The keywords count..max stand in the order of AggFunc.
  a.func = static_cast<ast::AggFunc>(t - first);
  advance();
  // The parentheses are optional, and so is the field inside them: "n: count" and "n: count()"
  // give the same result. The field is a single identifier, not a dotted path.
  if (check(TokenType::lparen)) {
    advance();
    if (check(TokenType::identifier)) {
      a.field = current_.text;
      advance();
    } else if (!check(TokenType::rparen)) {
      return fail(Error::ExpectedIdentifier);
    }
    ORV_TRY(expectToken(TokenType::rparen, Error::ExpectedRParen));
  }
  return a;
}

// Finds the closing brace by counting brace tokens instead of bytes. In {"a":"}"} the inner brace
// is part of a string token and does not count. The text is copied as written, without checking
// that it is valid JSON.
Result<std::string> Parser::parseJsonRaw() {
  if (!check(TokenType::lbrace)) return fail(Error::UnexpectedToken);
  // The lexer stands just after the "{" it has read last.
  const size_t start = lexer_.pos() - 1;
  int depth = 1;
  while (true) {
    const lexer::Token t = lexer_.next();
    if (t.type == TokenType::lbrace) ++depth;
    if (t.type == TokenType::rbrace) --depth;
    // An object that is never closed stops at eof. The rest of the statement is then returned as
    // the text, and the check for ")" in parseOperation() reports the error.
    if (depth == 0 || t.type == TokenType::eof) break;
  }
  std::string raw(source_.substr(start, lexer_.pos() - start));
  // The loop read straight from lexer_, so current_ is still the opening brace; this moves it to
  // the token after the object.
  advance();
  return raw;
}

Result<ast::FilterExpr> Parser::parseCondition() {
  ast::FilterExpr f;
  auto field = parseFieldPath();
  if (!field) return fail(field.error());
  f.field = *field;
  auto op = parseOperator();
  if (!op) return fail(op.error());
  f.op = *op;
  auto v = parseValue();
  if (!v) return fail(v.error());
  // The "and" between the two bounds is consumed here, before parseFilterOp() can take it for a
  // connective. In "age between 1 and 5 and x = 2" only the second one joins conditions. The
  // bounds are stored as a two-element array, low first as written.
  if (f.op == ast::FilterOp::between) {
    if (!check(TokenType::kw_and)) return fail(Error::ExpectedOperator);
    advance();
    auto high = parseValue();
    if (!high) return fail(high.error());
    std::vector<ast::Value> pair;
    pair.reserve(2);
    pair.push_back(std::move(*v));
    pair.push_back(std::move(*high));
    f.value = ast::Value::array(std::move(pair));
  } else {
    f.value = std::move(*v);
  }
  return f;
}

Result<ast::FilterOp> Parser::parseOperator() {
  ast::FilterOp op;
  switch (current_.type) {
    case TokenType::eq: op = ast::FilterOp::eq; break;
    case TokenType::ne: op = ast::FilterOp::ne; break;
    case TokenType::gt: op = ast::FilterOp::gt; break;
    case TokenType::gte: op = ast::FilterOp::gte; break;
    case TokenType::lt: op = ast::FilterOp::lt; break;
    case TokenType::lte: op = ast::FilterOp::lte; break;
    case TokenType::tilde: op = ast::FilterOp::regex; break;
    case TokenType::kw_in: op = ast::FilterOp::in; break;
    case TokenType::kw_contains: op = ast::FilterOp::contains; break;
    case TokenType::kw_starts_with: op = ast::FilterOp::starts_with; break;
    case TokenType::kw_exists: op = ast::FilterOp::exists; break;
    case TokenType::kw_between: op = ast::FilterOp::between; break;
    default: return fail(Error::ExpectedOperator);
  }
  advance();
  return op;
}

// Returns a view into the statement when the path has no blanks, and otherwise a view of a joined
// copy kept in path_names_.
Result<std::string_view> Parser::parseFieldPath() {
  if (!check(TokenType::identifier)) return fail(Error::ExpectedIdentifier);
  // The subtraction is valid only because identifier text points into source_; punctuation tokens
  // point at fixed literals instead.
  const size_t start = static_cast<size_t>(current_.text.data() - source_.data());
  size_t end = start + current_.text.size();
  // The length of the path written without blanks.
  size_t tight = current_.text.size();
  advance();
  // A dot continues the path only when an identifier follows it; otherwise
  // the dot stays the current token for the caller's check to refuse.
  while (check(TokenType::dot)) {
    // current_ is the dot, so telling what follows takes a second token. Reading it through a copy
    // of the lexer leaves lexer_ where it was if the path ends here.
    lexer::Lexer peek = lexer_;
    const lexer::Token after = peek.next();
    if (after.type != TokenType::identifier) break;
    advance();
    tight += 1 + current_.text.size();
    end = static_cast<size_t>(current_.text.data() - source_.data()) + current_.text.size();
    advance();
  }
  const std::string_view written = source_.substr(start, end - start);
  // "a . b" spans 5 bytes but its tight length is 3, so it is rebuilt; for "a.b" both are 3 and no
  // string is allocated.
  if (written.size() == tight) return written;
  // Written with blanks: the same path is the same field.
  std::string dotted;
  dotted.reserve(tight);
  lexer::Lexer again(written);
  for (lexer::Token t = again.next(); t.type != TokenType::eof; t = again.next()) {
    dotted += t.type == TokenType::dot ? std::string_view(".") : t.text;
  }
  // Held through a pointer so that the characters keep their address when the vector grows or is
  // moved into the tree. A short string stored directly in the vector could move its characters
  // with it.
  path_names_.push_back(std::make_shared<const std::string>(std::move(dotted)));
  return std::string_view(*path_names_.back());
}

Result<ast::Value> Parser::parseValue() {
  switch (current_.type) {
    case TokenType::string: {
      auto v = ast::Value::string(current_.text);
      advance();
      return v;
    }
    case TokenType::number: {
      const std::string_view t = current_.text;
      const char* end = t.data() + t.size();
      ast::Value v;
      // The dot alone decides the type: 2 is an integer and 2.0 is floating. A number outside the
      // range of its type, such as 9223372036854775808, is InvalidNumber and is not rounded or
      // wrapped.
      if (t.find('.') != std::string_view::npos) {
        double d = 0;
        auto r = std::from_chars(t.data(), end, d);
        if (r.ec != std::errc() || r.ptr != end) return fail(Error::InvalidNumber);
        v = ast::Value::floating(d);
      } else {
        int64_t i = 0;
        auto r = std::from_chars(t.data(), end, i);
        if (r.ec != std::errc() || r.ptr != end) return fail(Error::InvalidNumber);
        v = ast::Value::integer(i);
      }
      advance();
      return v;
    }
    case TokenType::lbracket: {
      // Tested before the increment, so 64 nested arrays are read and the 65th "[" is refused.
      if (array_depth_ >= kMaxArrayDepth) return fail(Error::UnexpectedToken);
      ++array_depth_;
      // Lowers the depth on each way out of this case, errors included. Without it, arrays
      // standing side by side would add up as if they were nested.
      struct Leave {
        int& depth;
        ~Leave() { --depth; }
      } leave{array_depth_};
      advance();
      std::vector<ast::Value> items;
      if (check(TokenType::rbracket)) {
        advance();
        return ast::Value::array(std::move(items));
      }
      while (true) {
        // After a comma a value is required, so "[1,]" fails with ExpectedValue.
        auto item = parseValue();
        if (!item) return fail(item.error());
        items.push_back(std::move(*item));
        if (check(TokenType::comma)) {
          advance();
          continue;
        }
        if (!check(TokenType::rbracket)) return fail(Error::UnexpectedToken);
        advance();
        items.shrink_to_fit();
        return ast::Value::array(std::move(items));
      }
    }
    case TokenType::kw_true:
    case TokenType::kw_false: {
      // The value has to be built before advance(), which replaces the token that check() looks
      // at.
      auto v = ast::Value::boolean(check(TokenType::kw_true));
      advance();
      return v;
    }
    case TokenType::kw_null:
      advance();
      return ast::Value::null();
    default:
      return fail(Error::ExpectedValue);
  }
}

}  // namespace orvane_client::orql::parser

namespace orvane_client::orql {

// The parser is a temporary, which is fine for the result: its views point into the statement or
// into names the tree itself holds.
utils::Result<ast::QueryAST> parse(std::string_view statement) {
  return parser::Parser(statement).parse();
}

}  // namespace orvane_client::orql
