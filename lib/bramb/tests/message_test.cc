/*
 * Feeds literal request heads to the parser and checks either the fields it fills or the exact
 * error, then checks how a response turns into bytes. Most tests walk a table of cases, and many
 * stream the input into the failure message so that a broken row names itself. Errors can come
 * from two places: parse() refuses a bad request line or header line, while a bad length value may
 * surface later, in contentLength(). The body-framing test folds both into one result. The
 * response tests compare whole byte strings, so header order and line ends count too.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/bramb/http/request.h"
#include "lib/bramb/http/response.h"

namespace bramb::http {
namespace {

using utils::Error;

TEST(RequestParse, RequestLineForms) {
  struct Case {
    std::string head;
    Method method;
    std::string path;
    std::optional<std::string> query;
  };
  // The first question mark splits the target and later ones belong to the query: "/p?a?b" gives
  // path "/p" and query "a?b". "/a?" has a query that is present but empty, which differs from
  // having none.
  const std::vector<Case> cases = {
      {"get /a?b=1 HTTP/1.1\r\n\r\n", Method::get, "/a", "b=1"},
      {"POST /a? HTTP/1.1\r\n\r\n", Method::post, "/a", ""},
      {"DELETE /x\r\n\r\n", Method::delete_, "/x", std::nullopt},  // no version
      {"PUT  /x HTTP/1.1\r\n\r\n", Method::put, "", std::nullopt},  // two spaces: empty target
      {"PaTcH /p?a?b HTTP/1.0\r\n\r\n", Method::patch, "/p", "a?b"},
  };
  for (const Case& c : cases) {
    Request r;
    ASSERT_TRUE(r.parse(c.head)) << c.head;
    EXPECT_EQ(r.method, c.method) << c.head;
    EXPECT_EQ(r.path, c.path) << c.head;
    // Presence is compared apart from the text, since an empty query and no query must not pass
    // for each other.
    EXPECT_EQ(r.query_string.has_value(), c.query.has_value()) << c.head;
    if (c.query) {
      EXPECT_EQ(*r.query_string, *c.query);
    }
  }
}

// The order of checks shows in the errors: an empty line already fails on its method, while a bare
// "GET" has a good method and fails for want of a target.
TEST(RequestParse, MalformedRequestLines) {
  Request r;
  EXPECT_EQ(r.parse("BREW /pot HTTP/1.1\r\n\r\n").error(), Error::InvalidMethod);
  EXPECT_EQ(r.parse("GET\r\n\r\n").error(), Error::InvalidRequest);
  EXPECT_EQ(r.parse("\r\n\r\n").error(), Error::InvalidMethod);
  // Control bytes in the target, in the path or the query, are refused.
  const std::string_view targets[] = {"/a\nb", "/a?x=\r", std::string_view("/a\0b", 4),
                                      "/a\tb", "/a?\x7f", "/\x1b[31m"};
  for (std::string_view target : targets) {
    // Copying by the view's length carries the NUL of the four-byte "/a\0b" into the head; going
    // through a C string would cut the target down to "/a".
    EXPECT_EQ(r.parse("GET " + std::string(target) + " HTTP/1.1\r\n\r\n").error(),
              Error::InvalidRequest)
        << target;
  }
  // Bytes above 0x7f are not control bytes.
  EXPECT_TRUE(r.parse("GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n").has_value());
}

TEST(RequestParse, HeaderLinesAndConnection) {
  Request r;
  ASSERT_TRUE(r.parse("GET / HTTP/1.1\r\nHost: example\r\nX-A:   v  \r\nno colon\r\n"
                      "CONTENT-LENGTH: 5\r\nX-Tab:\tt\t\r\n!#$%&'*+-.^_`|~09az: t\r\n\r\n"));
  EXPECT_EQ(r.getHeader("host"), "example");
  EXPECT_EQ(r.getHeader("x-a"), "v");
  EXPECT_EQ(r.getHeader("X-Tab"), "\tt\t");  // only spaces are trimmed
  EXPECT_EQ(r.getHeader("!#$%&'*+-.^_`|~09AZ"), "t");  // every token byte
  EXPECT_EQ(*r.contentLength(), 5u);
  // Six lines go in and five headers come out: "no colon" is dropped without failing the parse.
  EXPECT_EQ(r.headers.size(), 5u);

  // Whether the client lets the connection carry the next request: the
  // one judgement of both request loops.
  struct Case {
    std::string version, headers;
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "Connection: Close\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1", "Connection: close, upgrade\r\n", false},  // a list of tokens
      {"HTTP/1.1", "Connection: TE ,\tCLOSE\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n", false},  // every header
      {"HTTP/1.1", "Connection: closed, x-close\r\n", true},
      {"HTTP/1.1", "X-Connection: close\r\n", true},
      {"HTTP/1.1", "", true},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
      {"HTTP/1.0", "Connection: keep-alive\r\nConnection: close\r\n", false},
      {"HTTP/1.0", "Connection: x-keep-alive\r\n", false},
      {"", "", true},  // no version: read as HTTP/1.1
  };
  for (const Case& c : cases) {
    // An empty version leaves out the space as well, so that row sends "GET /\r\n\r\n", while the
    // others send a line such as "GET / HTTP/1.0\r\n".
    const std::string head = "GET /" + (c.version.empty() ? "" : " " + c.version) + "\r\n" +
                             c.headers + "\r\n";  // outlives q
    Request q;
    ASSERT_TRUE(q.parse(head));
    EXPECT_EQ(q.keep_alive, c.keep_alive) << c.version << " " << c.headers;
  }
}

TEST(RequestParse, ContentLengthValues) {
  struct Case {
    std::string value;
    std::optional<uint64_t> want;
  };
  // A leading plus and single underscores between digits are accepted, so "1_0" reads as 10.
  // 18446744073709551615 is the largest 64-bit value; one more must be an error and not wrap round
  // to 0.
  const std::vector<Case> cases = {
      {"10", 10},
      {"+10", 10},
      {"1_0", 10},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1 0", std::nullopt},
      {"", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: " + c.value + "\r\n\r\n";
    Request r;
    // The parse succeeds even in the rows with a bad value; the error appears when the length is
    // asked for.
    ASSERT_TRUE(r.parse(head));
    auto got = r.contentLength();
    if (c.want) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), Error::MalformedContentLength) << c.value;
    }
  }
  Request none;
  ASSERT_TRUE(none.parse("GET / HTTP/1.1\r\n\r\n"));
  // placeholder
  EXPECT_EQ(*none.contentLength(), 0u);
}

// A head whose body's end is not told by one plain length is refused:
// whatever this server read as the body, a peer could take otherwise.
TEST(RequestParse, BodyFramingThatCannotBeToldIsRefused) {
  struct Case {
    std::string headers;
    utils::Result<uint64_t> want;
  };
  // Repeated lengths that agree count as one, so 3 and 3 give 3, while 3 and 4 are refused. A
  // Transfer-Encoding header is refused whatever its value and whether or not a length stands
  // beside it. The X-Note row gives 0 because the framing text there is in a value, not in a name.
  const std::vector<Case> cases = {
      {"Content-Length: 3\r\ncontent-length: 3\r\n", 3},
      {"Content-Length:\t4\t\r\n", 4},
      {"X-Note: Transfer-Encoding: chunked\r\n", 0},
      {"Transfer-Encoding: chunked\r\n", utils::fail(Error::InvalidRequest)},
      {"TRANSFER-ENCODING: identity\r\n", utils::fail(Error::InvalidRequest)},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", utils::fail(Error::InvalidRequest)},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", utils::fail(Error::InvalidRequest)},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", utils::fail(Error::InvalidRequest)},
      {"Content-Length : 3\r\n", utils::fail(Error::InvalidRequest)},
      {"Transfer-Encoding\t: chunked\r\n", utils::fail(Error::InvalidRequest)},
      {"Content-Length: 3\r\nContent-Length: x\r\n", utils::fail(Error::MalformedContentLength)},
  };
  for (const Case& c : cases) {
    const std::string head = "POST / HTTP/1.1\r\n" + c.headers + "\r\n";
    Request r;
    auto parsed = r.parse(head);
    // The refusal may come from parse() or from contentLength(); either error lands in the same
    // result, so the table need not say which step found it.
    EXPECT_EQ(parsed ? r.contentLength() : utils::fail(parsed.error()), c.want) << c.headers;
  }
  // A head handed on to another parser takes plain digits only.
  Request plus;
  ASSERT_TRUE(plus.parse("POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n"));
  EXPECT_EQ(*http::framedBodyLength(plus.headers, http::LengthReading::framework), 3u);
  EXPECT_EQ(http::framedBodyLength(plus.headers, http::LengthReading::plain_digits).error(),
            Error::MalformedContentLength);
}

// Header lines that two readers could read apart refuse the whole head:
// a name outside the token set, a name that spells a framing header with
// other bytes around its letters, or a line break that is not CR LF.
TEST(RequestParse, HeadersTwoReadersCouldReadApartAreRefused) {
  // The two rows with a NUL give their length, 6 bytes, because a plain literal would end at the
  // NUL and lose the byte under test.
  const std::vector<std::string> refused = {
      "Content-Length\x0b: 5",
      "Content_Length: 5",
      "Content.Length: 5",
      "ContentLength: 5",
      "-content-length: 5",
      "Content-Length-: 5",
      "Transfer_Encoding: chunked",
      "Content-Length\t: 5",
      "Content-Length : 5",
      " Content-Length: 5",
      "\tX: folded",
      "Host : example",
      "X\x7fY: 1",
      "X\xffY: 1",
      "X\"Y: 1",
      "X(Y): 1",
      "X/Y: 1",
      ": no name",
      std::string("X\0Y: 1", 6),
      "X: a\nContent-Length: 5",
      "X: a\rb",
      std::string("X: a\0b", 6),
      "X\nContent-Length: 5",
  };
  for (const std::string& line : refused) {
    const std::string head = "POST / HTTP/1.1\r\n" + line + "\r\n\r\n";
    Request r;
    EXPECT_EQ(r.parse(head).error(), Error::InvalidRequest) << line;
    // The same head goes through readHeaderLines(), which must reach the same verdict as the full
    // parser.
    EXPECT_EQ(readHeaderLines(head).error(), Error::InvalidRequest) << line;
  }
  // A bare line break in the request line would start a header line for
  // a reader that ends lines there.
  Request r;
  EXPECT_EQ(r.parse("POST / HTTP/1.1\nContent-Length: 5\r\n\r\n").error(),
            Error::InvalidRequest);
  EXPECT_EQ(r.parse("POST / HTTP/1.1\rContent-Length: 5\r\n\r\n").error(),
            Error::InvalidRequest);
  // Names that only start like a framing header are names like any other.
  ASSERT_TRUE(r.parse("POST / HTTP/1.1\r\nContent-Length-Hint: 9\r\nX-Content_Length: 9\r\n"
                      "Content-Type: text/plain\r\n\r\n"));
  // None of the three names counts as a length, so the body is empty although two of the values
  // are 9.
  EXPECT_EQ(*r.contentLength(), 0u);
  EXPECT_EQ(r.headers.size(), 3u);
}

TEST(Response, SetHeaderReplacesInPlaceAndRefusesInjection) {
  Response res;
  ASSERT_TRUE(res.setHeader("X", "a"));
  ASSERT_TRUE(res.setHeader("Y", "1"));
  // Names match without regard to case: "x" finds the slot made by "X", replaces its value, and
  // leaves its position and first spelling alone.
  ASSERT_TRUE(res.setHeader("x", "b"));
  ASSERT_EQ(res.headers.size(), 2u);
  EXPECT_EQ(res.headers[0].name, "X");
  EXPECT_EQ(res.headers[0].value, "b");
  EXPECT_EQ(res.setHeader("Z", "a\r\nSet-Cookie: x").error(), Error::HeaderInjection);
  EXPECT_EQ(res.setHeader("Z\n", "a").error(), Error::HeaderInjection);
  // A refused header must leave the list as it was, with neither "Z" nor a part of it added.
  EXPECT_EQ(res.headers.size(), 2u);
}

TEST(Response, ToBytesLayoutAndBufferEdge) {
  Response res;
  ASSERT_TRUE(res.setHeader("Content-Type", "application/json"));
  res.write("{}");
  const std::string want =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}";
  // A buffer of exactly the message size must do, so no room is needed for a terminator; one byte
  // less, below, must give an error instead of a cut message.
  std::vector<char> exact(want.size());
  auto n = res.toBytes(exact);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(exact.data(), *n), want);
  std::vector<char> short_buf(want.size() - 1);
  EXPECT_EQ(res.toBytes(short_buf).error(), Error::NoSpaceLeft);

  Response empty;
  // Without a body or headers the length line is still written, as 0, so a client knows where the
  // response ends.
  empty.status = Status::entity_too_large;
  std::vector<char> buf(256);
  auto m = empty.toBytes(buf);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(buf.data(), *m),
            "HTTP/1.1 413 Entity Too Large\r\nContent-Length: 0\r\n\r\n");
}

TEST(MethodAndStatus, TextsRoundTrip) {
  for (Method m : {Method::get, Method::head, Method::post, Method::put, Method::delete_,
                   Method::options, Method::patch}) {
    // Each listed method must come back from its own text; the lines below add that reading
    // ignores case and that an unknown name yields no method.
    EXPECT_EQ(methodFromString(methodToString(m)), m);
  }
  EXPECT_EQ(methodFromString("gEt"), Method::get);
  EXPECT_FALSE(methodFromString("CONNECT"));
  EXPECT_EQ(statusToString(Status::entity_too_large), "Entity Too Large");
  EXPECT_EQ(statusToString(Status::not_modified), "Not Modified");
}

}  // namespace
}  // namespace bramb::http
