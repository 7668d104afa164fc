/*
 * Locates route attributes in source text and generates the Zig code that serves the routes.
 * tryMatchRouteAttr() finds the extent of an `@(...)` attribute and findNextFnName() reads the
 * name of a function that follows. From a list of routes, emitRouteHandlerCode() builds two
 * separate strings, struct fields and methods, because insertRouteCode() puts them at different
 * places in the struct's text.
 */
#include "ctl/src/qtx/route_gen.h"
#include "ctl/src/qtx/lexer.h"

namespace qtx::compiler {

namespace {


// Writes indented lines of generated code, each ended by a line feed.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out) {}

  // The indent counts spaces and must not be negative, as the cast would turn it into a huge
  // count.
  void line(int indent, std::string_view text) {
    out_.append(static_cast<size_t>(indent), ' ');
    out_ += text;
    out_ += '\n';
  }

  // Writes the pieces one after another as one line.
  void line(int indent, std::initializer_list<std::string_view> pieces) {
    out_.append(static_cast<size_t>(indent), ' ');
    for (std::string_view p : pieces) out_ += p;
    out_ += '\n';
  }

 private:
  std::string& out_;
};

// Emits one `if` block of the generated handle(). The route function receives the parsed body if
// there is a body type, else the params, else null. For GET and /users/:id the block is entered
// when the method equals "GET" and routeMatches("/users/:id", path) holds.
void emitDispatchBlock(LineWriter& w, const ast::RouteAttr& r) {
  std::string_view method = ast::toUpperStr(r.method);
  const bool has_path_params = r.name.find(':') != std::string_view::npos;
  w.line(8, {"if (std.mem.eql(u8, method, \"", method, "\") and routeMatches(\"", r.name,
             "\", path)) {"});
  if (r.body_type) {
    std::string_view params_or_null = r.params_type ? *r.params_type : "null";
    w.line(12, {"var result = try web.parseRequest(self.allocator, raw_request, ", params_or_null,
                ", ", *r.body_type, ");"});
    if (has_path_params && r.params_type) {
      w.line(12, "var params = result.params;");
      w.line(12, {"web.extractPathParams(", *r.params_type, ", \"", r.name, "\", path, &params);"});
    }
    w.line(12, {"return try self.", r.fn_name, "(&result.body);"});
  } else if (r.params_type) {
    w.line(12, {"const result = try web.parseRequest(self.allocator, raw_request, ",
                *r.params_type, ", null);"});
    w.line(12, "var params = result.params;");
    if (has_path_params) {
      w.line(12, {"web.extractPathParams(", *r.params_type, ", \"", r.name, "\", path, &params);"});
    }
    w.line(12, {"return try self.", r.fn_name, "(&params);"});
  } else {
    w.line(12, {"return try self.", r.fn_name, "(null);"});
  }
  w.line(8, "}");
}

}  // namespace

// Expects the '@' at i and counts parentheses outside string literals. For `@(f(")"))` at 0 the
// depth goes 1, 2, 1, 0, the quoted parenthesis is ignored, and the result is {0, 2, 8, 9}: the
// '@', the first content byte, the closing parenthesis and the byte after it.
std::optional<RouteAttrMatch> tryMatchRouteAttr(std::string_view code, size_t i) {
  if (i + 1 >= code.size() || code[i] != '@' || code[i + 1] != '(') return std::nullopt;
  if (i > 0 && lexer::isIdentByte(code[i - 1])) return std::nullopt;
  size_t k = i + 2;
  int depth = 1;
  bool in_string = false;
  while (k < code.size()) {
    char c = code[k];
    if (in_string) {
      // Steps over the escaped byte as well, so an escaped quote does not end the string. k may
      // pass the end, which just ends the loop.
      if (c == '\\') {
        k += 2;
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return RouteAttrMatch{i, i + 2, k, k + 1};
    }
    ++k;
  }
  return std::nullopt;
}

// Apart from whitespace, `fn ` must come directly at start, so `pub fn` gives no name. The 4 is
// the three bytes of `fn ` plus at least one byte of name.
std::optional<std::string_view> findNextFnName(std::string_view code, size_t start) {
  size_t k = start;
  while (k + 4 <= code.size() && lexer::isWhitespace(code[k])) ++k;
  if (k + 4 > code.size()) return std::nullopt;
  if (code.substr(k, 3) != "fn ") return std::nullopt;
  k += 3;
  while (k < code.size() && (code[k] == ' ' || code[k] == '\t')) ++k;
  size_t name_start = k;
  while (k < code.size() && lexer::isIdentByte(code[k])) ++k;
  if (k == name_start) return std::nullopt;
  return code.substr(name_start, k - name_start);
}

RouteGenResult emitRouteHandlerCode(const std::vector<ast::RouteAttr>& routes) {
  RouteGenResult gen;
  gen.fields =
      "\n"
      "    allocator: std.mem.Allocator,\n"
      "    mediator: *web.Mediator,\n"
      "    handlers: Handlers = .{},\n";

  LineWriter w(gen.methods);
  // One route with a handler type changes init() for the whole struct: its third parameter becomes
  // a typed services pointer. Both variants take three arguments and both come with register(), so
  // calling code can look the same.
  bool any_handler = false;
  for (const auto& r : routes) any_handler = any_handler || r.handler_type.has_value();
  if (any_handler) {
    w.line(4,
           "pub fn init(allocator: std.mem.Allocator, mediator: *web.Mediator, services: "
           "*Services) !@This() {");
    w.line(8, "var rh: @This() = .{ .allocator = allocator, .mediator = mediator };");
    for (const auto& r : routes) {
      if (r.handler_type) {
        w.line(8, {"try web.inject(Services, services, &rh.handlers.", r.fn_name, ");"});
      }
    }
    w.line(8, "return rh;");
    w.line(4, "}");
    w.line(4, "pub fn register(self: *@This()) !void {");
    for (const auto& r : routes) {
      // The generated registration names a request type, so a route with neither body nor params
      // is left out here, though init() still injects its handler.
      if (!r.handler_type || !(r.body_type || r.params_type)) continue;
      std::string_view request = r.body_type ? *r.body_type : *r.params_type;
      w.line(8, {"try self.mediator.register(\"", ast::toUpperStr(r.method), " ", r.name,
                 "\", web.RequestHandler.from(", *r.handler_type, ", ", request,
                 ", &self.handlers.", r.fn_name, "));"});
    }
    w.line(4, "}");
  } else {
    w.line(4,
           "pub fn init(allocator: std.mem.Allocator, mediator: *web.Mediator, _: anytype) "
           "!@This() {");
    w.line(8, "return .{ .allocator = allocator, .mediator = mediator };");
    w.line(4, "}");
    w.line(4, "pub fn register(_: *@This()) !void {}");
  }

  w.line(0, "");
  w.line(4, "/// Auto-generated. Parses raw request, dispatches to route function.");
  w.line(4, "pub fn handle(self: *@This(), raw_request: []const u8) ![]const u8 {");
  // Parsed without types just to learn method and path; a matching block with a body or params
  // type parses the request again.
  w.line(8, "const parsed = try web.parseRequest(self.allocator, raw_request, null, null);");
  w.line(8, "const method = parsed.route.method;");
  w.line(8, "const path = parsed.route.path;");
  // Blocks keep the order of the list and each one returns, so the first match wins: with the same
  // method, /users/:id listed before /users/new also takes requests for the latter.
  for (const auto& r : routes) emitDispatchBlock(w, r);
  w.line(8, "return error.HandlerNotFound;");
  w.line(4, "}");
  w.line(0, "");
  // The generated matcher compares segment by segment. /users/:id and /users/7 both split into
  // three, "" and "users" are equal, and ":id" accepts "7"; /users has one segment fewer and does
  // not match. The null tests come first because `.?` needs a value.
  w.line(4, "fn routeMatches(pattern: []const u8, path: []const u8) bool {");
  w.line(8, "var pat_it = std.mem.splitScalar(u8, pattern, '/');");
  w.line(8, "var path_it = std.mem.splitScalar(u8, path, '/');");
  w.line(8, "while (true) {");
  w.line(12, "const pat_seg = pat_it.next();");
  w.line(12, "const path_seg = path_it.next();");
  w.line(12, "if (pat_seg == null and path_seg == null) return true;");
  w.line(12, "if (pat_seg == null or path_seg == null) return false;");
  w.line(12, "if (pat_seg.?.len > 0 and pat_seg.?[0] == ':') continue;");
  w.line(12, "if (!std.mem.eql(u8, pat_seg.?, path_seg.?)) return false;");
  w.line(8, "}");
  w.line(4, "}");
  return gen;
}

// Reads backwards over whitespace, ';', whitespace and '}', and gives up if anything else
// intervenes. For "struct {};" it returns 8, the index of the '}'.
std::optional<size_t> findLastStructClose(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  size_t k = text.size();
  while (k > 0 && lexer::isWhitespace(text[k - 1])) --k;
  if (k == 0 || text[k - 1] != ';') return std::nullopt;
  size_t semi = k - 1;
  while (semi > 0 && lexer::isWhitespace(text[semi - 1])) --semi;
  if (semi == 0 || text[semi - 1] != '}') return std::nullopt;
  return semi - 1;
}

void insertRouteCode(std::string& text, const RouteGenResult& gen) {
  static constexpr std::string_view kStruct = "struct {";
  size_t at = text.find(kStruct);
  if (at != std::string::npos) text.insert(at + kStruct.size(), gen.fields);
  // Searched after the fields went in, since that insertion shifts the closing brace; the methods
  // land right before it. If the text does not end in '}' and ';', they are not inserted.
  if (auto close = findLastStructClose(text)) text.insert(*close, gen.methods);
}

}  // namespace qtx::compiler
