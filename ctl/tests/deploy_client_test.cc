// The workbench client's encodings: form values, Base64, multipart bodies,
// key masking and the success test.

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include "ctl/src/deploy/client.h"
#include "ctl/tests/stub_util.h"

namespace ctl_test {
namespace {

using namespace deploy::client;

// Each value is sent through formBody and read back with the stub's decodeForm, so the check is on
// the round trip rather than on one exact spelling of the encoding.
TEST(DeployClient, FormValuesSurviveTheWorkbenchsDecoding) {
  // Each value holds something a form decoder could misread: "1+1=2" would lose its plus to a
  // space if it went out raw, and "x%2By" would come back as "x+y" if its percent sign were not
  // itself escaped.
  const std::vector<std::string> values = {
      "plain", "a&b=c", "1+1=2", "100%", "two words", "caf\xC3\xA9", "line\r\nnext",
      "#comment: x", "", "~-_.", "x%2By"};
  for (const std::string& v : values) {
    // The second field guards the first: an unescaped "&" in v would start a new field and change
    // the count of two, or disturb w.
    const std::string body = formBody({{"v", v}, {"w", "end"}});
    auto decoded = decodeForm(body);
    EXPECT_EQ(decoded["v"], v) << body;
    EXPECT_EQ(decoded["w"], "end") << body;
    EXPECT_EQ(decoded.size(), 2u) << body;
  }
  // A space becomes "+", so a literal plus has to become "%2B" to stay distinct.
  EXPECT_EQ(formEncode("name: x\n"), "name%3A+x%0A");
  EXPECT_EQ(formEncode("a+/="), "a%2B%2F%3D");
}

TEST(DeployClient, Base64) {
  // Input lengths from zero to six bytes go through every padding form: one byte left over gives
  // "==", two give "=", none gives no padding. The last case reaches both symbols outside letters
  // and digits: 00 FF FE splits into the six-bit values 0, 15, 63 and 62, which are "AP/+". Its
  // length is given explicitly because a C string would end at the leading zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(in), out) << in;
}

TEST(DeployClient, MultipartLayoutAndQuoting) {
  Multipart m;
  m.addField("action", "deploy-binary");
  m.addField("name", "shop");
  m.addFile("binary", "app.bin", "ABCD");
  Multipart::Rendered r = m.render();
  // The header names the boundary with four leading dashes. Delimiter lines in the body put two
  // more in front, which makes six, and the closing one also ends in two.
  EXPECT_EQ(r.content_type, "multipart/form-data; boundary=----OrvctlDeployBoundary");
  EXPECT_EQ(r.body,
            "------OrvctlDeployBoundary\r\n"
            "Content-Disposition: form-data; name=\"action\"\r\n\r\n"
            "deploy-binary\r\n"
            "------OrvctlDeployBoundary\r\n"
            "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
            "shop\r\n"
            "------OrvctlDeployBoundary\r\n"
            "Content-Disposition: form-data; name=\"binary\"; filename=\"app.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
            "ABCD\r\n"
            "------OrvctlDeployBoundary--\r\n");

  // Names cannot break out of their quotes, and data that holds the
  // boundary gets another one, so every part arrives whole.
  Multipart hostile;
  const std::string data = "x\r\n------OrvctlDeployBoundary--\r\n\0y" + std::string(1, '\0');
  hostile.addField("path", "a\"b\r\nc.css");
  hostile.addFile("file", "we\"ird\r\nContent-Type: text/html", data);
  Multipart::Rendered h = hostile.render();
  // The data contains the default closing delimiter, so render must have picked a boundary that
  // differs from the first message's.
  EXPECT_NE(h.content_type, r.content_type);
  MultipartParts parts = parseMultipart(h.content_type, h.body);
  EXPECT_EQ(parts.data["file"], data);
  // A field's value travels in the part's body and comes back unchanged, quotes and line breaks
  // included. The file name sits inside a quoted header parameter, so there the quote, CR and LF
  // turn into %22, %0D and %0A.
  EXPECT_EQ(parts.data["path"], "a\"b\r\nc.css");
  EXPECT_EQ(parts.filename["file"], "we%22ird%0D%0AContent-Type: text/html");
  EXPECT_EQ(h.body.find("\r\nContent-Type: text/html"), std::string::npos);
}

TEST(DeployClient, MaskKeysAndRefusalMessages) {
  // The escaped quote inside the first secret must not end the value early, or "et" would stay
  // visible. Spacing around the colon is preserved.
  EXPECT_EQ(maskKeys(R"([{"name":"a","admin_key":"s3cr\"et","key" : "k2","newKey":"n"}])"),
            R"([{"name":"a","admin_key":"***","key" : "***","newKey":"***"}])");
  // Masking goes by the end of the member name, in either case: "newKey" and even "monkey" are
  // masked, while "keys" is not.
  EXPECT_EQ(maskKeys(R"({"keys":"x","monkey":"y","admin_uid":"admin"})"),
            R"({"keys":"x","monkey":"***","admin_uid":"admin"})");
  // Cut-off text still never shows the secret.
  EXPECT_EQ(maskKeys(R"([{"admin_key":"abc)"), R"([{"admin_key":"***")");
  EXPECT_EQ(maskKeys("not json at all"), "not json at all");

  EXPECT_EQ(refusalMessage(R"({"success":false,"error":"App not found"})"), "App not found");
  // A success's notice comes in "message", never in "error".
  EXPECT_EQ(replyNote(R"({"success":true,"message":"files kept in /x"})"), "files kept in /x");
  EXPECT_EQ(replyNote(R"({"success":true})"), std::nullopt);
  // An empty message counts as no note, just like a missing one.
  EXPECT_EQ(replyNote(R"({"success":true,"message":""})"), std::nullopt);
  EXPECT_EQ(refusalMessage("<html>502</html>"), "<html>502</html>");
  // With no "error" member to quote, the whole reply becomes the message, so its keys have to be
  // masked first.
  EXPECT_EQ(refusalMessage(R"({"success":false,"admin_key":"k"})"), R"({"success":false,"admin_key":"***"})");

  // Success is the reply object's own "success" member being true, read
  // from its structure wherever the bytes stand.
  struct Judged {
    std::string body;
    bool success;
  };
  // The false cases place "success":true where a plain text search would find it: in a nested
  // object, inside a string, in an array element and between stray characters. The string "true"
  // does not count as the boolean, and an "error" member beside a true "success" does not undo it.
  const std::vector<Judged> judged = {
      {R"({"success":true})", true},
      {std::string(kDryRunReply), true},
      {R"({ "success" : true, "error":"warn" })", true},
      {R"({"success":false})", false},
      {R"({"success":false,"error":"refused","detail":{"success":true}})", false},
      {R"({"success":false,"error":"\"success\":true"})", false},
      {R"([{"success":true}])", false},
      {R"(x {"success":true} y)", false},
      {R"({"success":"true"})", false},
      {"<html>502</html>", false},
  };
  for (const Judged& j : judged) EXPECT_EQ(isSuccess(j.body), j.success) << j.body;
}

TEST(DeployClient, WasmFileNames) {
  // The name is cut before its first ".db.", so "a.db.b.db.c" leaves "a". "x.dbz" stays whole
  // because no dot follows "db".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders.db.command", "orvane.orders.wasm"},
      {"orders", "orvane.orders.wasm"},
      {"a.db.b.db.c", "orvane.a.wasm"},
      {"x.dbz", "orvane.x.dbz.wasm"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(wasmFileName(in), out);
}

TEST(DeployClient, GetFollowsRedirectsPostDoesNot) {
  // "/hop/N" redirects to "/hop/N-1" until "/hop/0", which answers.
  StubServer stub([](const StubRequest& r) {
    StubReply reply;
    if (r.path.starts_with("/hop/") && r.path != "/hop/0") {
      reply.status = 302;
      reply.body = "moved";
      // The number starts at index 5, after "/hop/": "/hop/3" redirects to "/hop/2".
      reply.location = "/hop/" + std::to_string(std::stoi(r.path.substr(5)) - 1);
    }
    return reply;
  });
  DeployClient c(stub.url(), false);
  // Three redirects (3 to 2 to 1 to 0) are followed; starting at 4 needs a fourth, and the request
  // fails instead of returning the redirect's body.
  auto three = c.get("/hop/3");
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, "{\"success\":true}");
  auto four = c.get("/hop/4");
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error(), utils::Error::ConnectionFailed);
  auto post = c.post("/hop/1", "a=b", kFormType);
  ASSERT_TRUE(post.has_value());
  // The 302's own body comes back as an ordinary reply, so the caller sees the redirect neither
  // followed nor turned into an error.
  EXPECT_EQ(*post, "moved");

  auto down = DeployClient("http://127.0.0.1:1", false).get("/x");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), utils::Error::ConnectionFailed);
}

// zlib's deflate of `in` with `window_bits` (15 zlib, 31 gzip, -15 raw).
std::string deflateWith(std::string_view in, int window_bits) {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound needs the initialised stream. A buffer of that size lets one deflate call with
  // Z_FINISH complete, hence the Z_STREAM_END expected below.
  std::string out(deflateBound(&zs, in.size()), '\0');
  // zlib declares next_in without const by default, though deflate only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string zstdOf(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  // ZSTD_compress returns a size or an error code in the same size_t, so the value is checked
  // before it is used as a length.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A stand-in for a proxy that compresses the workbench's replies: every
// coding is undone before the body is judged, and a body that does not
// decode is a failed request, not a reply.
TEST(DeployClient, CompressedRepliesAreDecoded) {
  // Larger than one decoding chunk, so the decoders loop.
  std::string plain = "{\"success\":true,\"apps\":[";
  // The loop adds about 209,000 bytes; its final trailing comma is completed by "last", which
  // keeps the text valid JSON.
  for (int i = 0; i < 20000; ++i) plain += "\"app" + std::to_string(i) + "\",";
  plain += "\"last\"]}";
  struct Case {
    std::string coding;
    std::function<std::string(std::string_view)> encode;
    bool ok;
  };
  // Coding names match in any case, and "deflate" is accepted both zlib-wrapped and raw. "gzip,
  // zstd" lists codings in the order applied, so zstd is undone first. The failing cases are
  // streams cut to 100 bytes, plain text labelled gzip, and the coding "br".
  const std::vector<Case> cases = {
      {"gzip", [](std::string_view b) { return deflateWith(b, 31); }, true},
      {"GZIP", [](std::string_view b) { return deflateWith(b, 31); }, true},
      {"deflate", [](std::string_view b) { return deflateWith(b, 15); }, true},
      {"deflate", [](std::string_view b) { return deflateWith(b, -15); }, true},
      {"zstd", [](std::string_view b) { return zstdOf(b); }, true},
      {"gzip, zstd", [](std::string_view b) { return zstdOf(deflateWith(b, 31)); }, true},
      {"identity", [](std::string_view b) { return std::string(b); }, true},
      {"gzip", [](std::string_view b) { return deflateWith(b, 31).substr(0, 100); }, false},
      {"zstd", [](std::string_view b) { return zstdOf(b).substr(0, 100); }, false},
      {"gzip", [](std::string_view b) { return std::string(b); }, false},
      {"br", [](std::string_view b) { return std::string(b); }, false},
  };
  for (const Case& c : cases) {
    StubServer stub([&](const StubRequest&) {
      StubReply r;
      r.body = c.encode(plain);
      r.headers = {{"Content-Encoding", c.coding}};
      return r;
    });
    DeployClient client(stub.url(), false);
    // GET and POST must both decode, whatever their difference over redirects.
    for (bool post : {false, true}) {
      auto reply = post ? client.post("/api/apps", "a=b", kFormType) : client.get("/api/apps");
      if (c.ok) {
        ASSERT_TRUE(reply.has_value()) << c.coding;
        EXPECT_EQ(*reply, plain) << c.coding;
      } else {
        ASSERT_FALSE(reply.has_value()) << c.coding;
        EXPECT_EQ(reply.error(), utils::Error::ConnectionFailed) << c.coding;
      }
    }
  }
}

}  // namespace
}  // namespace ctl_test
