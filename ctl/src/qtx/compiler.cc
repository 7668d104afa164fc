#include "ctl/src/qtx/compiler.h"

#include <algorithm>
#include <memory>

#include "ctl/src/main/console.h"
#include "ctl/src/qtx/attr_parser.h"
#include "ctl/src/qtx/codegen_go.h"
#include "ctl/src/qtx/codegen_rust.h"
#include "ctl/src/qtx/codegen_zig_v2.h"
#include "ctl/src/qtx/parser.h"
#include "ctl/src/qtx/route_gen.h"
#include "ctl/src/qtx/lexer.h"

namespace qtx::compiler {

namespace {

bool isSpaceTab(char c) { return c == ' ' || c == '\t'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && isSpaceTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceTab(s.back())) s.remove_suffix(1);
  return s;
}

// A cursor over one line for the declaration tests below.
struct LineCursor {
  std::string_view s;
  size_t i = 0;

  bool eat(std::string_view word) {
    if (s.substr(i).starts_with(word)) {
      i += word.size();
      return true;
    }
    return false;
  }
  // Skips spaces and tabs; returns how many.
  size_t skipSpaceTab() {
    size_t start = i;
    while (i < s.size() && isSpaceTab(s[i])) ++i;
    return i - start;
  }
  // Optional "pub" and blanks, then "const" and at least one blank.
  bool eatConstPrefix() {
    if (eat("pub")) skipSpaceTab();
    return eat("const") && skipSpaceTab() > 0;
  }
};

constexpr std::string_view kZigPreamble =
    "\n"
    "const std = @import(\"std\");\n"
    "const web = @import(\"web\");\n"
    "\n"
    "fn appendValue(out: *std.ArrayList(u8), allocator: std.mem.Allocator, value: anytype) "
    "!void {\n"
    "    const T = @TypeOf(value);\n"
    "    const info = @typeInfo(T);\n"
    "    if (T == []const u8 or T == []u8) {\n"
    "        try web.appendEscaped(out, allocator, value);\n"
    "    } else if (info == .optional) {\n"
    "        if (value) |v| try appendValue(out, allocator, v);\n"
    "    } else if (info == .int or info == .comptime_int) {\n"
    "        try out.print(allocator, \"{d}\", .{value});\n"
    "    } else if (info == .float or info == .comptime_float) {\n"
    "        try out.print(allocator, \"{d}\", .{value});\n"
    "    } else if (info == .bool) {\n"
    "        try out.appendSlice(allocator, if (value) \"true\" else \"false\");\n"
    "    } else {\n"
    "        try out.appendSlice(allocator, \"[unsupported]\");\n"
    "    }\n"
    "}\n"
    "\n";

std::unique_ptr<codegen::Codegen> makeGenerator(Target target) {
  switch (target) {
    case Target::rust:
      return std::make_unique<codegen_rust::CodegenRust>();
    case Target::go:
      return std::make_unique<codegen_go::CodegenGo>();
    case Target::zig:
      break;
  }
  return std::make_unique<codegen_zig_v2::CodegenZigV2>();
}

void appendLineDirective(std::string& out, uint32_t line, std::string_view src_file) {
  out += "// #line ";
  out += std::to_string(line);
  out += " \"";
  out += src_file;
  out += "\"\n";
}

void report(std::string_view src_file, std::string_view what, utils::Error e) {
  std::string msg(src_file);
  msg += what;
  msg += utils::errorName(e);
  msg += '\n';
  orvctl::writeStderr(msg);
}

// The scan of one stripped text: copies it to `out`, replacing markup
// blocks and collecting route attributes.
class Scanner {
 public:
  Scanner(std::string_view code, const LineIndex& lines, std::string_view src_file, Target target)
      : code_(code), lines_(lines), src_file_(src_file), target_(target) {}

  void run() {
    size_t i = 0;
    out_.reserve(code_.size() + code_.size() / 2);
    while (i < code_.size()) {
      char c = code_[i];
      if (c == '@') {
        if (auto m = tryMatchRouteAttr(code_, i)) {
          handleRouteAttr(*m);
          i = m->end;
          continue;
        }
      } else if (c == 'r') {
        if (auto m = tryMatchReturnParen(code_, i)) {
          i = processBlock(*m);
          continue;
        }
      } else if (c == '"') {
        i = copyThrough(i, skipStringLiteral(code_, i));
        continue;
      } else if (c == '/' && i + 1 < code_.size() && code_[i + 1] == '/') {
        i = copyThrough(i, skipLineComment(code_, i));
        continue;
      } else if (c == '\\' && i + 1 < code_.size() && code_[i + 1] == '\\') {
        i = copyThrough(i, skipLineString(code_, i));
        continue;
      }
      out_ += c;
      ++i;
    }
  }

  std::string& out() { return out_; }
  const std::vector<ast::RouteAttr>& routes() const { return routes_; }
  bool hasErrors() const { return has_errors_; }

 private:
  size_t copyThrough(size_t from, size_t to) {
    out_.append(code_.substr(from, to - from));
    return to;
  }

  void handleRouteAttr(const RouteAttrMatch& m) {
    auto attr = attr_parser::parse(code_.substr(m.content_start, m.content_end - m.content_start));
    if (!attr) {
      report(src_file_, ": route attribute parse error: ", attr.error());
      has_errors_ = true;
      return;
    }
    attr->fn_name = findNextFnName(code_, m.end).value_or(std::string_view());
    routes_.push_back(*attr);
  }

  // Returns where the scan goes on.
  size_t processBlock(const ReturnMatch& m) {
    appendLineDirective(out_, lines_.origLine(m.jsx_start), src_file_);
    out_ += "    ";
    size_t close = findMatchingParen(code_, m.paren_start).value_or(code_.size());
    std::string_view markup = code_.substr(m.jsx_start, close - m.jsx_start);

    parser::Parser parser(markup, src_file_);
    auto root = parser.parseRoot();
    if (!root) {
      report(src_file_, ": parse error: ", root.error());
      out_ += "// parse error\n";
      has_errors_ = true;
      return close + 1;
    }
    if (parser.hasErrors()) {
      parser.printDiagnostics();
      has_errors_ = true;
    }
    auto gen = makeGenerator(target_);
    if (auto r = gen->emit(*root); !r) {
      report(src_file_, ": codegen error: ", r.error());
      out_ += "// codegen error\n";
      // Output without the block's code is not a working file.
      has_errors_ = true;
      return close + 1;
    }
    out_ += gen->out();
    size_t end = close + 1;
    if (end < code_.size() && code_[end] == ';') ++end;
    out_ += '\n';
    appendLineDirective(out_, lines_.origLine(end), src_file_);
    return end;
  }

  std::string_view code_;
  const LineIndex& lines_;
  std::string_view src_file_;
  Target target_;
  std::string out_;
  std::vector<ast::RouteAttr> routes_;
  bool has_errors_ = false;
};

}  // namespace

bool isConstAssign(std::string_view line) {
  LineCursor c{line};
  if (!c.eatConstPrefix() || !c.eat("Node")) return false;
  c.skipSpaceTab();
  return c.eat("=");
}

std::optional<ImportInfo> extractImportPackage(std::string_view line) {
  LineCursor c{line};
  if (!c.eatConstPrefix()) return std::nullopt;
  size_t ident_start = c.i;
  while (c.i < line.size() && lexer::isIdentByte(line[c.i])) ++c.i;
  if (c.i == ident_start) return std::nullopt;
  std::string_view ident = line.substr(ident_start, c.i - ident_start);
  c.skipSpaceTab();
  if (!c.eat("=")) return std::nullopt;
  c.skipSpaceTab();
  if (!c.eat("@import")) return std::nullopt;
  c.skipSpaceTab();
  if (!c.eat("(")) return std::nullopt;
  c.skipSpaceTab();
  if (!c.eat("\"")) return std::nullopt;
  size_t name_start = c.i;
  size_t quote = line.find('"', name_start);
  if (quote == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(name_start, quote - name_start);
  c.i = quote + 1;
  c.skipSpaceTab();
  if (!c.eat(")")) return std::nullopt;
  return ImportInfo{ident, name};
}

bool shouldStripLine(std::string_view line) {
  std::string_view t = trimSpaceTab(line);
  if (t == "_ = allocator;") return true;
  if (t.starts_with("//!")) return true;
  if (isConstAssign(t)) return true;
  if (auto imp = extractImportPackage(t)) {
    return imp->name == "std" || imp->name == "web" || imp->name.starts_with("web_runtime");
  }
  return false;
}

StripResult stripQtxImports(std::string_view src) {
  StripResult r;
  r.code.reserve(src.size() + 1);
  size_t start = 0;
  uint32_t number = 1;
  for (;;) {
    size_t lf = src.find('\n', start);
    std::string_view line =
        src.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!shouldStripLine(line)) {
      r.code += line;
      r.code += '\n';
      r.line_map.push_back(number);
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
    ++number;
  }
  return r;
}

std::optional<ReturnMatch> tryMatchReturnParen(std::string_view code, size_t i) {
  if (code.substr(i, 6) != "return") return std::nullopt;
  size_t k = i + 6;
  if (k < code.size() && !lexer::isWhitespace(code[k]) && code[k] != '(') return std::nullopt;
  if (i > 0) {
    size_t j = i - 1;
    while (j > 0 && lexer::isWhitespace(code[j])) --j;
    char b = code[j];
    if (b != ')' && b != ';' && b != '{' && b != '}' && !lexer::isWhitespace(b)) return std::nullopt;
  }
  while (k < code.size() && lexer::isWhitespace(code[k])) ++k;
  if (k >= code.size() || code[k] != '(') return std::nullopt;
  size_t paren = k++;
  while (k < code.size() && lexer::isWhitespace(code[k])) ++k;
  if (k >= code.size() || code[k] != '<') return std::nullopt;
  if (k + 1 >= code.size()) return std::nullopt;
  char after = code[k + 1];
  if (!isAsciiLetter(after) && after != '/' && after != '>') return std::nullopt;
  return ReturnMatch{i, paren, k};
}

std::optional<size_t> findMatchingParen(std::string_view code, size_t open) {
  int depth = 1;
  size_t k = open + 1;
  while (k < code.size()) {
    char c = code[k];
    if (c == '"') {
      ++k;
      while (k < code.size() && code[k] != '"') k += code[k] == '\\' ? 2 : 1;
      ++k;
      continue;
    }
    if (c == '/' && k + 1 < code.size() && code[k + 1] == '/') {
      size_t lf = code.find('\n', k);
      if (lf == std::string_view::npos) return std::nullopt;
      k = lf + 1;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return k;
    }
    ++k;
  }
  return std::nullopt;
}

size_t skipStringLiteral(std::string_view code, size_t i) {
  size_t k = i + 1;
  while (k < code.size()) {
    if (code[k] == '\\') {
      k += 2;
      continue;
    }
    if (code[k] == '"') return k + 1;
    ++k;
  }
  return code.size();
}

size_t skipLineComment(std::string_view code, size_t i) {
  size_t lf = code.find('\n', i);
  return lf == std::string_view::npos ? code.size() : lf + 1;
}

size_t skipLineString(std::string_view code, size_t i) { return skipLineComment(code, i); }

LineIndex::LineIndex(std::string_view code, const std::vector<uint32_t>& line_map)
    : line_map_(line_map), size_(code.size()) {
  for (size_t k = code.find('\n'); k != std::string_view::npos; k = code.find('\n', k + 1)) {
    newlines_.push_back(k);
  }
}

uint32_t LineIndex::origLine(size_t offset) const {
  offset = std::min(offset, size_);
  // Line feeds strictly before `offset`.
  size_t n = static_cast<size_t>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) -
                                 newlines_.begin());
  if (line_map_.empty()) return 1;
  return n < line_map_.size() ? line_map_[n] : line_map_.back();
}

std::string header(Target target, std::string_view src_file) {
  std::string h;
  switch (target) {
    case Target::zig:
      h = "// AUTO-GENERATED by orvctl v2, do not edit\n// Source: ";
      h += src_file;
      h += kZigPreamble;
      break;
    case Target::rust:
      h = "// AUTO-GENERATED by orvctl, do not edit\n// Source: ";
      h += src_file;
      h += "\n// Target: Rust\n\n";
      break;
    case Target::go:
      h = "// AUTO-GENERATED by orvctl, do not edit\n// Source: ";
      h += src_file;
      h += "\n// Target: Go\n\n";
      break;
  }
  return h;
}

CompileResult Compiler::compile() const {
  StripResult stripped = stripQtxImports(src_);
  LineIndex lines(stripped.code, stripped.line_map);
  Scanner scanner(stripped.code, lines, src_file_, target_);
  scanner.run();

  CompileResult result;
  result.code = header(target_, src_file_);
  result.code += scanner.out();
  result.has_errors = scanner.hasErrors();
  if (!scanner.routes().empty()) {
    insertRouteCode(result.code, emitRouteHandlerCode(scanner.routes()));
  }
  return result;
}

}  // namespace qtx::compiler
