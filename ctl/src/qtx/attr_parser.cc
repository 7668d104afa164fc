/*
 * Reads the key-value list of a route attribute in one left-to-right pass without backtracking.
 * The parse loop drives a small cursor that skips blanks and cuts words and quoted strings as
 * views of the input, and each key decides which kind of value is read next. The first malformed
 * piece ends the pass with its own error; the required name and method are checked only once the
 * input is used up.
 */
#include "ctl/src/qtx/attr_parser.h"

#include <array>
#include <utility>
#include "ctl/src/qtx/lexer.h"

namespace qtx::attr_parser {

using utils::Error;

namespace {


class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ >= s_.size(); }
  // No bounds check here: callers test atEnd() first.
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }

  void skipWs() {
    while (i_ < s_.size() && lexer::isWhitespace(s_[i_])) ++i_;
  }

  std::string_view readIdent() {
    size_t start = i_;
    while (i_ < s_.size() && lexer::isIdentByte(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  utils::Result<std::string_view> readStringValue() {
    if (atEnd() || s_[i_] != '"') return utils::fail(Error::ExpectedStringLiteral);
    size_t start = ++i_;
    while (i_ < s_.size()) {
      if (s_[i_] == '\\') {
        // Steps over the escaped byte so that `\"` does not end the string. A backslash as the
        // last byte moves the index past the end, which the `<` and `>=` tests tolerate, and the
        // result is UnterminatedString.
        i_ += 2;
        continue;
      }
      if (s_[i_] == '"') {
        std::string_view v = s_.substr(start, i_ - start);
        ++i_;
        return v;
      }
      ++i_;
    }
    return utils::fail(Error::UnterminatedString);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

utils::Result<ast::HttpMethod> parseMethod(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, ast::HttpMethod>, 10> kMethods = {{
      {"get", ast::HttpMethod::get},
      {"GET", ast::HttpMethod::get},
      {"post", ast::HttpMethod::post},
      {"POST", ast::HttpMethod::post},
      {"put", ast::HttpMethod::put},
      {"PUT", ast::HttpMethod::put},
      {"delete", ast::HttpMethod::del},
      {"DELETE", ast::HttpMethod::del},
      {"patch", ast::HttpMethod::patch},
      {"PATCH", ast::HttpMethod::patch},
  }};
  for (const auto& [text, method] : kMethods) {
    if (text == word) return method;
  }
  return utils::fail(Error::InvalidMethod);
}

utils::Result<ast::RouteAttr> parse(std::string_view content) {
  Reader r(content);
  ast::RouteAttr attr;
  bool has_name = false;
  bool has_method = false;
  for (;;) {
    r.skipWs();
    if (r.atEnd()) break;
    std::string_view key = r.readIdent();
    if (key.empty()) return utils::fail(Error::ExpectedKey);
    r.skipWs();
    if (r.atEnd() || r.peek() != '=') return utils::fail(Error::ExpectedEquals);
    r.skip();
    r.skipWs();
    if (key == "name") {
      auto v = r.readStringValue();
      if (!v) return utils::fail(v.error());
      attr.name = *v;
      has_name = true;
    } else if (key == "method") {
      std::string_view word = r.readIdent();
      if (word.empty()) return utils::fail(Error::ExpectedMethodValue);
      auto m = parseMethod(word);
      if (!m) return utils::fail(m.error());
      attr.method = *m;
      has_method = true;
    } else if (key == "params" || key == "body" || key == "handler") {
      std::string_view type = r.readIdent();
      if (type.empty()) return utils::fail(Error::ExpectedTypeName);
      if (key == "params") attr.params_type = type;
      else if (key == "body") attr.body_type = type;
      else attr.handler_type = type;
    } else {
      return utils::fail(Error::UnknownAttribute);
    }
    r.skipWs();
    // Takes at most one comma; a second one reaches readIdent as an empty key and fails with
    // ExpectedKey.
    if (!r.atEnd() && r.peek() == ',') r.skip();
  }
  // Flags rather than the text decide, so `name=""` counts as given, and empty content fails here
  // with MissingName.
  if (!has_name) return utils::fail(Error::MissingName);
  if (!has_method) return utils::fail(Error::MissingMethod);
  return attr;
}

}  // namespace qtx::attr_parser
