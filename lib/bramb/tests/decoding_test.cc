/*
 * Checks how text from a request becomes values a handler can read: percent decoding, form
 * lookups, binding of bodies and queries to records, and splitting of multipart bodies. Requests
 * are parsed from a literal head, the body is assigned afterwards, and one of the readers is then
 * asked for a value. The tests are largely tables of input and expected outcome, with the input
 * streamed into the assertions so that a failing row can be told apart. Two record types carry the
 * binding tests: a lenient one for forms and queries, and a strict one for JSON. The NUL tests tie
 * the readers together, comparing what they hand out with what the router refuses.
 */
#include <gtest/gtest.h>

#include "lib/bramb/http/request.h"
#include "lib/bramb/http/router.h"

namespace bramb::http {
namespace {

using utils::Error;

// No field here is marked required, so binding succeeds whatever is absent: the plain strings stay
// empty and the optionals stay unset. That lets a test tell "no value" from a value such as 0.
struct FormRec {
  std::string a;
  std::string b;
  std::optional<std::string> ob;
  std::optional<int32_t> db;
  static std::span<const Field<FormRec>> fields() {
    // The table is a function-local static because the returned span does not own it; an automatic
    // array would be gone by the time the caller walked the fields.
    static const Field<FormRec> f[] = {
        {"a", &FormRec::a}, {"b", &FormRec::b}, {"ob", &FormRec::ob}, {"db", &FormRec::db}};
    return f;
  }
};

struct StrictRec {
  std::string user_id;
  std::optional<std::string> key;
  std::optional<int32_t> db;
  static constexpr bool kBodyBound = true;
  static std::span<const Field<StrictRec>> fields() {
    // Only user_id carries kRequired. Leaving it out of a JSON body gives MissingField, while key
    // and db may be absent or null.
    static const Field<StrictRec> f[] = {
        {"user_id", &StrictRec::user_id, kRequired}, {"key", &StrictRec::key}, {"db", &StrictRec::db}};
    return f;
  }
};

// Builds a parsed request around a body; an empty content type means no Content-Type line is sent.
// The head text is one static string that each call overwrites, so finish reading one request's
// headers before calling this again.
Request withBody(std::string body, std::string content_type = "") {
  static std::string head;  // views must outlive the request
  head = "POST / HTTP/1.1\r\n";
  if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
  head += "\r\n";
  Request r;
  // EXPECT is used because the ASSERT macros return without a value and so cannot be used in a
  // function that returns a Request.
  EXPECT_TRUE(r.parse(head));
  r.body = std::move(body);
  return r;
}

// An escape without two hex digits is kept as text, and scanning resumes at the next character. In
// "%%41" the first "%" is followed by "%4", so it stays, and "%41" then becomes "A".
TEST(UrlDecode, Cases) {
  EXPECT_EQ(url::decode("a%20b+c%2"), "a b c%2");
  EXPECT_EQ(url::decode("%4a%4A"), "JJ");
  EXPECT_EQ(url::decode("%zz%"), "%zz%");
  EXPECT_EQ(url::decode("%%41"), "%A");
}

TEST(FormParam, PiecesAndRepeatedLookups) {
  // For a repeated name this lookup returns the first value, "1", whereas binding the same kind of
  // body to a record keeps the last. The piece "b" has no "=", so it counts as absent here.
  Request r = withBody("a=1&b&c=3&enc=%2541+x&a=2");
  EXPECT_EQ(r.getFormParam("a"), "1");
  EXPECT_FALSE(r.getFormParam("b"));
  EXPECT_EQ(r.getFormParam("c"), "3");
  EXPECT_FALSE(r.getFormParam("d"));
  // Reading a value twice gives the same text: decoding never rewrites the
  // body, so "%2541" stays "%41" and is not decoded a second time to "A".
  EXPECT_EQ(r.getFormParam("enc"), "%41 x");
  EXPECT_EQ(r.getFormParam("enc"), "%41 x");
}

TEST(BodyBinding, FormCoercion) {
  struct Case {
    std::string body;
    std::optional<int32_t> db;
  };
  // Form integers never make the binding fail: text that is no valid int32 becomes 0, overflow
  // included, and an empty value leaves the field unset. A single underscore between digits is
  // skipped, so "1_000" is 1000, but a leading, trailing or doubled one gives 0. A plus sign must
  // arrive as "%2B", since a bare "+" decodes to a space; "+-5" is therefore read as " -5" and
  // gives 0.
  for (const Case& c : std::vector<Case>{{"db=abc", 0}, {"db=", std::nullopt}, {"db=-7", -7},
                                        {"db=%2B5", 5}, {"db=99999999999", 0},
                                        {"db=1_000", 1000}, {"db=-2_5", -25}, {"db=1__0", 0},
                                        {"db=_1", 0}, {"db=1_", 0}, {"db=+", 0}, {"db=+-5", 0}}) {
    auto rec = withBody(c.body).getBody<FormRec>();
    ASSERT_TRUE(rec) << c.body;
    EXPECT_EQ(rec->db, c.db) << c.body;
  }
  // A name without "=" binds as an empty value: b becomes "" and the optional ob stays unset. The
  // unknown name is ignored, whereas the strict JSON binding rejects one.
  auto rec = withBody("a=x%20y&b&ob&unknown=1&a=z").getBody<FormRec>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->a, "z");  // later piece replaces
  EXPECT_EQ(rec->b, "");
  EXPECT_FALSE(rec->ob);
}

TEST(BodyBinding, JsonStrictness) {
  struct Case {
    std::string body;
    // Unset means the body must bind; otherwise this is the exact error expected.
    std::optional<Error> err;
  };
  // The bodies are sent without a content type and are still read as JSON, leading spaces allowed.
  // The number rows differ in kind: 1.5 is not an integer, while 3000000000 is one but exceeds the
  // int32 maximum of 2147483647.
  const std::vector<Case> cases = {
      {R"({"user_id":"u","key":"k","db":3})", std::nullopt},
      {R"(  {"user_id":"u","key":null})", std::nullopt},
      {R"({"user_id":"u","extra":1})", Error::UnknownField},
      {R"({"user_id":"u","user_id":"v"})", Error::DuplicateField},
      {R"({"key":"k"})", Error::MissingField},
      {R"({})", Error::MissingField},
      {R"({"user_id":5})", Error::UnexpectedToken},
      {R"({"user_id":"u","db":1.5})", Error::InvalidNumber},
      {R"({"user_id":"u","db":3000000000})", Error::Overflow},
      {"  [1,2]", Error::UnexpectedToken},
      {R"({"user_id":"u")", Error::InvalidJson},
      // A NUL in a text value is refused (400 "Bad Request"), required or not.
      {R"({"user_id":"/x/snap\u0000zz"})", Error::InvalidRequest},
      {R"({"user_id":"u","key":"a\u0000"})", Error::InvalidRequest},
  };
  for (const Case& c : cases) {
    auto rec = withBody(c.body).getBody<StrictRec>();
    if (c.err) {
      // Must be an ASSERT, because the next line reads the error, which exists only when binding
      // failed.
      ASSERT_FALSE(rec) << c.body;
      EXPECT_EQ(utils::errorName(rec.error()), utils::errorName(*c.err)) << c.body;
    } else {
      EXPECT_TRUE(rec) << c.body;
    }
  }
  auto rec = withBody(R"({"user_id":"\u00e9\n","db":-2})").getBody<StrictRec>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->user_id, "\xc3\xa9\n");
  EXPECT_EQ(rec->db, -2);
  EXPECT_FALSE(rec->key);
  // An empty body has its own error and is not reported as a missing user_id.
  EXPECT_EQ(withBody("").getBody<StrictRec>().error(), Error::EmptyBody);
}

// An integer member takes a number or a string holding one, by the same
// rules either way.
// The one NUL rule: every text a handler could read, decoded, is looked at;
// a file's content is not.
TEST(NulValues, DecodedFormQueryAndMultipartFields) {
  // Wraps one part between an opening and a closing delimiter for boundary B. The disposition is
  // inserted as given, so a row can add a file name or put a NUL inside it.
  auto multipart = [](std::string disposition, std::string data) {
    return "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data +
           "\r\n--B--\r\n";
  };
  const std::string mp = "multipart/form-data; boundary=B";
  struct Case {
    std::string query;  // without "?"; empty: none
    std::string body;
    std::string content_type;
    bool nul;
  };
  // Raw NUL data is built with an explicit length, because a string made from a plain literal
  // would stop at the first NUL. A file's name is checked although its content is not, as the two
  // rows with a filename show.
  const std::vector<Case> cases = {
      {"service=systemdb&file=config.yaml%00.log", "", "", true},
      {"q=%2500", "", "", false},  // decodes to the text "%00"
      {"a%00=1", "", "", false},   // names are not decoded
      {"", "name=a%00b", "", true},
      {"", "name=a+b%20c", "", false},
      {"", R"({"name":"a%00b"})", "application/json", false},  // bound as JSON
      {"", multipart("name=\"path\"", std::string("a\0b", 3)), mp, true},
      {"", multipart("name=\"file\"; filename=\"a.bin\"", std::string("\0\0", 2)), mp, false},
      {"", multipart("name=\"file\"; filename=\"a" + std::string(1, '\0') + "b\"", "x"), mp,
       true},
      {"", multipart("name=\"path\"", "plain"), mp, false},
  };
  for (const Case& c : cases) {
    std::string head = "POST /x" + (c.query.empty() ? "" : "?" + c.query) + " HTTP/1.1\r\n";
    if (!c.content_type.empty()) head += "Content-Type: " + c.content_type + "\r\n";
    head += "\r\n";
    // Declared after head so that it is destroyed first; the request keeps views into that text.
    Request r;
    ASSERT_TRUE(r.parse(head)) << head;
    r.body = c.body;
    EXPECT_EQ(r.holdsNulValue(), c.nul) << c.query << " " << c.body;
  }
}

// Whatever reading a handler takes of a body (a form field, the bound
// record, a multipart part), a value it gets never holds a NUL that the rule
// let through; the rule refuses what a reader would hand out with one.
TEST(NulValues, NoReadingOfABodyHandsOutAnUncheckedNul) {
  struct PathRec {
    std::optional<std::string> path;
    static std::span<const Field<PathRec>> fields() {
      static const Field<PathRec> f[] = {{"path", &PathRec::path}};
      return f;
    }
  };
  auto part = [](std::string disposition, std::string data) {
    return "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data +
           "\r\n--B--\r\n";
  };
  const std::string mp = "multipart/form-data; boundary=B";
  const std::string form = "application/x-www-form-urlencoded";
  const std::string nul_file = "/x" + std::string(1, '\0') + "y";
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    bool refused;
    // Compared only for rows that are not refused; in refused rows it is left unset and not looked
    // at.
    std::optional<std::string> path;  // what getFormParam("path") hands out
  };
  // A multipart body with no boundary or no part is read as a plain form, so "path=/xy" yields
  // "/xy" and its "%00" variant is refused. Text inside a real part is not percent-decoded or
  // split at "&", so "a&path=/x%00y" contains neither a NUL nor a path field. A body starting with
  // "{" yields no form field even under the urlencoded type.
  const std::vector<Case> cases = {
      {"multipart without boundary", "multipart/form-data", "path=/x%00y", true, std::nullopt},
      {"multipart of no part", mp, "path=/x%00y", true, std::nullopt},
      {"multipart of no part, clean", mp, "path=/xy", false, "/xy"},
      {"file part", mp, part(R"(name="path"; filename="p")", nul_file), false, std::nullopt},
      {"clean file part", mp, part(R"(name="path"; filename="p")", "/xy"), false, std::nullopt},
      {"text part", mp, part(R"(name="path")", "/xy"), false, "/xy"},
      {"pieces in a text part", mp, part(R"(name="note")", "a&path=/x%00y"), false,
       std::nullopt},
      {"urlencoded starting with {", form, "{&path=/x%00y", false, std::nullopt},
      {"raw NUL byte", form, "path=" + nul_file, true, std::nullopt},
      {"percent NUL", form, "path=/x%00y", true, std::nullopt},
      {"clean form", form, "path=/x%2Fy", false, "/x/y"},
  };
  http::Router router;
  // The handler accepts whatever reaches it, so a 400 in the loop below comes from the router's
  // own check.
  router.post("/x", [](const Request&, Response& res) -> utils::Result<void> {
    res.write("handled");
    return {};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "POST /x HTTP/1.1\r\nContent-Type: " + c.content_type + "\r\n\r\n";
    Request r;
    ASSERT_TRUE(r.parse(head));
    r.body = c.body;
    Response res;
    // A refusal also counts as handled: the call returns true either way, and the outcome is read
    // from the status.
    ASSERT_TRUE(router.handle(r, res));
    EXPECT_EQ(http::statusCode(res.status), c.refused ? 400 : 200);
    if (c.refused) continue;
    EXPECT_EQ(r.getFormParam("path"), c.path);
    // Binding may fail for some of these bodies, which is fine here: the rule concerns values that
    // are handed out, so a failed or empty result has nothing to check.
    if (auto rec = r.getBody<PathRec>(); rec && rec->path) {
      EXPECT_EQ(rec->path->find('\0'), std::string::npos);
    }
    // File parts are left out because their bytes may legitimately hold a NUL.
    if (auto p = r.getMultipartField("path"); p && !p->filename) {
      EXPECT_EQ(p->data.find('\0'), std::string_view::npos);
    }
  }
}

TEST(BodyBinding, JsonIntegers) {
  struct Case {
    std::string db;  // the member's JSON text
    std::optional<int32_t> value;
    std::optional<Error> err;
  };
  // A quoted number follows the JSON number rules, not the form rules: "2.0" and "2e0" are whole
  // and give 2, but "2.5", "abc" and the empty string are errors where a form would give 0 or no
  // value. A row with neither value nor error, null, must bind and leave db unset.
  const std::vector<Case> cases = {
      {"3", 3, std::nullopt},          {R"("3")", 3, std::nullopt},
      {R"("-7")", -7, std::nullopt},   {R"("0")", 0, std::nullopt},
      {R"("2.0")", 2, std::nullopt},   {R"("2e0")", 2, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {R"("2.5")", std::nullopt, Error::InvalidNumber},
      {R"("3000000000")", std::nullopt, Error::Overflow},
      {R"("abc")", std::nullopt, Error::UnexpectedToken},
      {R"("")", std::nullopt, Error::UnexpectedToken},
      {R"("[1]")", std::nullopt, Error::UnexpectedToken},
      {"true", std::nullopt, Error::UnexpectedToken},
  };
  for (const Case& c : cases) {
    // The member text is spliced in as it stands, so the quotes in a row decide whether a string
    // or a number is sent.
    auto rec = withBody(R"({"user_id":"u","db":)" + c.db + "}").getBody<StrictRec>();
    if (c.err) {
      ASSERT_FALSE(rec) << c.db;
      EXPECT_EQ(utils::errorName(rec.error()), utils::errorName(*c.err)) << c.db;
    } else {
      ASSERT_TRUE(rec) << c.db;
      EXPECT_EQ(rec->db, c.value) << c.db;
    }
  }
}

TEST(QueryBinding, DecodedValues) {
  Request r;
  ASSERT_TRUE(r.parse("GET /x?a=a+b%20%2B%zz&b&ob=&ob2&&a2=1 HTTP/1.1\r\n\r\n"));
  // Returns the record itself and not a result, so a query cannot fail to bind. Names match whole:
  // "a2" and "ob2" leave a and ob alone, and the empty piece in "&&" is passed over.
  auto rec = r.getParams<FormRec>();
  EXPECT_EQ(rec.a, "a b +%zz");  // decoded as form values are
  EXPECT_EQ(rec.b, "");
  EXPECT_FALSE(rec.ob);
  // Names are not decoded: "%61" does not name field a.
  Request named;
  // A value that decodes to a single space is still a value, so ob is set here, while "ob=" above
  // left it unset.
  ASSERT_TRUE(named.parse("GET /x?%61=1&ob=%20 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(named.getParams<FormRec>().a, "");
  EXPECT_EQ(named.getParams<FormRec>().ob, " ");
  Request none;
  ASSERT_TRUE(none.parse("GET /x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(none.getParams<FormRec>().a, "");
}

TEST(Multipart, BoundaryForms) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  // The parameter name matches in any case and surrounding quotes are removed. A value of blanks
  // alone counts as no boundary.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"multipart/form-data; BOUNDARY=XyZ", "XyZ"},
      {"multipart/form-data; boundary=\"a b\"", "a b"},
      {"multipart/form-data; boundary=b; charset=x", "b; charset=x"},
      {"multipart/form-data; boundary=  ", std::nullopt},
      {"multipart/form-data", std::nullopt},
  };
  for (const Case& c : cases) {
    auto b = multipart::extractBoundary(c.content_type);
    EXPECT_EQ(b.has_value(), c.boundary.has_value()) << c.content_type;
    // Both sides are tested so that a mismatch reported above does not lead to reading an empty
    // optional.
    if (b && c.boundary) {
      EXPECT_EQ(*b, *c.boundary);
    }
  }
}

TEST(Multipart, PartsAndTheirEnds) {
  // The three parts vary in form: a file whose filename precedes its name and whose second header
  // is lower case, a part with an unquoted name and bare line feeds, and one the body ends without
  // closing.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; filename=\"a.txt\"; name=\"f\"\r\n"
      "content-type: text/plain\r\n\r\nfile\r\ndata\r\n"
      "--B\r\nContent-Disposition: form-data; name=lf\n\nlf-data\n"
      "--B\r\nContent-Disposition: form-data; name=\"last\"\r\n\r\nunterminated";
  Request r = withBody(body, "multipart/form-data; boundary=B");
  auto f = r.getMultipartField("f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->filename, "a.txt");
  EXPECT_EQ(f->content_type, "text/plain");
  // Only the line break just before the delimiter is dropped; the one inside the data stays. The
  // next part shows that a bare LF there is dropped too.
  EXPECT_EQ(f->data, "file\r\ndata");
  // LF LF separates head and data; the head line itself is not split at LF.
  auto lf = r.getMultipartField("lf");
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->data, "lf-data");
  EXPECT_FALSE(r.getMultipartField("last"));  // no delimiter after it
  EXPECT_FALSE(r.getFormParam("f"));  // a file is handed out as bytes, not as text
  EXPECT_EQ(r.getFormParam("lf"), "lf-data");

  // A part with neither name nor file name ends the search.
  Request stop = withBody(
      "--B\r\nContent-Type: x\r\n\r\nno-name\r\n--B\r\nContent-Disposition: form-data; "
      "name=\"g\"\r\n\r\ng\r\n--B--\r\n",
      "multipart/form-data; boundary=B");
  EXPECT_FALSE(stop.getMultipartField("g"));
  Request not_multipart = withBody("--B\r\n", "text/plain; boundary=B");
  EXPECT_FALSE(not_multipart.getMultipartField("f"));
}

}  // namespace
}  // namespace bramb::http
