#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/bramb/http/static_content.h"
#include "lib/bramb/tests/net_util.h"

namespace bramb::http {
namespace {

using testing::TempDir;

// index.html, css/site.css, photo.JPG, app.js, data.bin, README, .env,
// .git/config, copy.html (same bytes as index.html), sub/index.html, and a
// link.
void makeTree(const TempDir& d) {
  d.write("index.html", "<h1>hi</h1>");
  d.write("copy.html", "<h1>hi</h1>");
  d.write("css/site.css", "body{}");
  d.write("photo.JPG", "jpg");
  d.write("app.js", "js");
  d.write("data.bin", "bin");
  d.write("README", "readme");
  d.write(".env", "secret=1");
  d.write(".git/config", "url=secret");
  d.write("sub/index.html", "sub");
  d.write("a..b.txt", "dots");
  std::filesystem::create_symlink(d.path() + "/index.html", d.path() + "/link.html");
  std::filesystem::create_directory_symlink(d.path() + "/css", d.path() + "/linkdir");
}

Response serve(const StaticContentStore& store, const std::string& head) {
  static std::string keep;
  keep = head;
  Request req;
  EXPECT_TRUE(req.parse(keep));
  Response res;
  res.status = Status::not_found;
  (void)res.setHeader("X-Handler", "1");
  serveStatic(&store, req, res);
  return res;
}

std::string header(const Response& res, std::string_view name) {
  for (const auto& h : res.headers) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

TEST(StaticContent, LoadsTreeSkippingLinks) {
  TempDir d;
  makeTree(d);
  StaticContentStore store(d.path());
  auto n = store.loadDirectory();
  ASSERT_TRUE(n);
  // Hidden files and folders are not published.
  EXPECT_EQ(*n, 9u);
  EXPECT_EQ(store.get("/.env"), nullptr);
  EXPECT_EQ(store.get("/.git/config"), nullptr);
  EXPECT_EQ(store.get("/link.html"), nullptr);
  EXPECT_EQ(store.get("/linkdir/site.css"), nullptr);
  ASSERT_NE(store.get("/css/site.css"), nullptr);
  EXPECT_EQ(store.get("/css/site.css")->path, "/css/site.css");

  // A static directory that is itself a link is followed.
  TempDir outer;
  std::filesystem::create_directory_symlink(d.path() + "/css", outer.path() + "/static");
  StaticContentStore via_link(outer.path() + "/static");
  EXPECT_EQ(*via_link.loadDirectory(), 1u);

  TempDir empty;
  StaticContentStore none(empty.path());
  EXPECT_EQ(*none.loadDirectory(), 0u);
  StaticContentStore missing(empty.path() + "/nope");
  EXPECT_EQ(missing.loadDirectory().error(), utils::Error::FileNotFound);
}

TEST(StaticContent, ServesWithTypesAndTags) {
  TempDir d;
  makeTree(d);
  StaticContentStore store(d.path());
  ASSERT_TRUE(store.loadDirectory());

  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/css/site.css", 200, "text/css"},
      {"/photo.JPG", 200, "image/jpeg"},
      {"/app.js", 200, "application/javascript"},
      {"/data.bin", 200, "application/octet-stream"},
      {"/README", 200, "application/octet-stream"},
      {"/.env", 404, "<absent>"},
      {"/.git/config", 404, "<absent>"},
      {"/sub/", 404, "<absent>"},
      {"/sub/index.html", 200, "text/html; charset=utf-8"},
      {"/link.html", 404, "<absent>"},
      {"/a..b.txt", 404, "<absent>"},
      {"/css/../index.html", 404, "<absent>"},
      {"/%2E%2e/index.html", 404, "<absent>"},
      {"/index.html?v=1", 200, "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    Response res = serve(store, "GET " + c.path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusCode(res.status), c.status) << c.path;
    EXPECT_EQ(header(res, "Content-Type"), c.type) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(header(res, "X-Handler"), "<absent>");  // handler headers dropped
      EXPECT_EQ(header(res, "Cache-Control"), "public, max-age=60");
    }
  }

  Response first = serve(store, "GET / HTTP/1.1\r\n\r\n");
  std::string tag = header(first, "ETag");
  EXPECT_EQ(first.body, "<h1>hi</h1>");
  EXPECT_EQ(tag, header(serve(store, "GET /copy.html HTTP/1.1\r\n\r\n"), "ETag"));
  char want[32];
  std::snprintf(want, sizeof(want), "\"%llx\"",
                static_cast<unsigned long long>(fnv1a64("<h1>hi</h1>")));
  EXPECT_EQ(tag, want);

  Response again = serve(store, "GET /index.html HTTP/1.1\r\nif-none-match: " + tag + "\r\n\r\n");
  EXPECT_EQ(statusCode(again.status), 304);
  EXPECT_TRUE(again.body.empty());
  ASSERT_EQ(again.headers.size(), 1u);
  EXPECT_EQ(header(again, "ETag"), tag);
  for (std::string other : {tag.substr(1, tag.size() - 2), "W/" + tag}) {
    Response full = serve(store, "GET /index.html HTTP/1.1\r\nIf-None-Match: " + other + "\r\n\r\n");
    EXPECT_EQ(statusCode(full.status), 200) << other;
  }
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
}

TEST(StaticContent, UnreadableFileFailsTheLoad) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir d;
  d.write("locked.txt", "x");
  ::chmod((d.path() + "/locked.txt").c_str(), 0);
  StaticContentStore store(d.path());
  EXPECT_EQ(store.loadDirectory().error(), utils::Error::PermissionDenied);
}

}  // namespace
}  // namespace bramb::http
