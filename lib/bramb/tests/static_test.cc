/*
 * Loads small directory trees into a StaticContentStore and checks both what the store holds and
 * what serveStatic answers from it. Each test writes its files into a temporary directory, builds
 * a store on it and calls loadDirectory() before anything is looked up, since that call is what
 * fills the store. Lookups then go through get() or through a parsed request that starts out as a
 * handler's 404. The later tests set the bounds on size, number and depth, and compare what was
 * loaded with the list of what was left out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // The same bytes under a second name show that a tag depends on content and not on the path.
  d.write("copy.html", "<h1>hi</h1>");
  d.write("css/site.css", "body{}");
  d.write("photo.JPG", "jpg");
  d.write("app.js", "js");
  d.write("data.bin", "bin");
  d.write("README", "readme");
  d.write(".env", "secret=1");
  d.write(".git/config", "url=secret");
  d.write("sub/index.html", "sub");
  // Two dots inside a plain name: the file is loaded, but a request for it is refused.
  d.write("a..b.txt", "dots");
  std::filesystem::create_symlink(d.path() + "/index.html", d.path() + "/link.html");
  std::filesystem::create_directory_symlink(d.path() + "/css", d.path() + "/linkdir");
}

Response serve(const StaticContentStore& store, const std::string& head) {
  static std::string keep;
  // The request is parsed from this string, which outlives the call; the caller's text may be a
  // temporary. The next call overwrites it.
  keep = head;
  Request req;
  EXPECT_TRUE(req.parse(keep));
  Response res;
  // The response starts as if a handler had found nothing and had set a header of its own, so a
  // test can tell whether serveStatic replaced it or left it alone.
  res.status = Status::not_found;
  (void)res.setHeader("X-Handler", "1");
  serveStatic(&store, req, res);
  return res;
}

// Returns the first match, comparing names exactly. The marker for a missing header keeps it apart
// from one with an empty value.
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
  // Just the top directory may be a link; `linkdir` inside the tree was passed over above. The css
  // folder holds one file.
  EXPECT_EQ(*via_link.loadDirectory(), 1u);

  TempDir empty;
  StaticContentStore none(empty.path());
  // An empty directory loads with a count of 0, while a missing one is an error, so a mistyped
  // path does not pass for an empty site.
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
  // Endings match in any case (.JPG), and an unknown or absent one falls back to octet-stream. "/"
  // gives index.html, but "/sub/" does not look for one. Two dots in a path are refused, plain,
  // percent-encoded or inside a name, and a query is ignored.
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
  // The tag is the hash in hex between quotes, without leading zeros: at most 16 digits, 2 quotes
  // and the final zero byte, 19 bytes in all.
  char want[32];
  std::snprintf(want, sizeof(want), "\"%llx\"",
                static_cast<unsigned long long>(fnv1a64("<h1>hi</h1>")));
  EXPECT_EQ(tag, want);

  Response again = serve(store, "GET /index.html HTTP/1.1\r\nif-none-match: " + tag + "\r\n\r\n");
  EXPECT_EQ(statusCode(again.status), 304);
  EXPECT_TRUE(again.body.empty());
  // A 304 carries the tag and nothing else: neither the handler's header nor Cache-Control.
  ASSERT_EQ(again.headers.size(), 1u);
  EXPECT_EQ(header(again, "ETag"), tag);
  // The tag is compared as it stands, so one without its quotes or with the weak prefix gets the
  // full response.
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
  // A file that cannot be read fails the whole load, unlike a file past a bound, which is left out
  // while the rest loads.
  EXPECT_EQ(store.loadDirectory().error(), utils::Error::PermissionDenied);
}

// A file's size as it claims it, without writing its bytes (sparse).
void claimSize(const TempDir& d, const std::string& rel, uint64_t size) {
  // The file has to exist before it can be resized; growing it then adds length without data.
  d.write(rel, "");
  std::filesystem::resize_file(d.path() + "/" + rel, size);
}

// Sorted, because a directory is not read in a fixed order.
std::vector<std::string> skippedPaths(const StaticContentStore& store) {
  std::vector<std::string> out;
  for (const StaticSkip& s : store.skipped()) out.push_back(s.path);
  std::sort(out.begin(), out.end());
  return out;
}

// A file the store cannot or may not hold whole (a sparse file claiming
// 300 GB, one just past the bound for one file) is left out and named; a
// pipe is passed over without waiting on it; every other file is served.
TEST(StaticContent, FilesPastTheBoundsAreLeftOutAndTheRestLoaded) {
  TempDir d;
  d.write("index.html", "<h1>hi</h1>");
  d.write("css/site.css", "body{}");
  claimSize(d, "huge.bin", 300ULL << 30);
  const StaticLimits defaults;
  claimSize(d, "big.bin", defaults.max_file_bytes + 1);
  // Exactly at the bound, so it is loaded: with index.html and site.css it makes the count of 3.
  claimSize(d, "css/edge.bin", defaults.max_file_bytes);
  ASSERT_EQ(::mkfifo((d.path() + "/pipe").c_str(), 0600), 0);

  StaticContentStore store(d.path());
  auto n = store.loadDirectory();
  ASSERT_TRUE(n) << utils::errorName(n.error());
  EXPECT_EQ(*n, 3u);
  // The pipe is not named here: it is no file to be served, so it does not count as left out.
  EXPECT_EQ(skippedPaths(store), (std::vector<std::string>{"big.bin", "huge.bin"}));
  EXPECT_EQ(store.skippedCount(), 2u);
  for (const StaticSkip& s : store.skipped()) {
    // 300 << 30 is 322122547200, and the other file is one byte past 16777216.
    EXPECT_EQ(s.why, std::string(s.path == "huge.bin" ? "322122547200" : "16777217") +
                         " bytes, over the bound of 16777216 bytes for one file");
  }
  // 11 bytes of index.html and 6 of site.css on top of the file at the bound.
  EXPECT_EQ(store.bytesHeld(), defaults.max_file_bytes + 11 + 6);
  for (const char* gone : {"/huge.bin", "/big.bin", "/pipe"}) {
    EXPECT_EQ(store.get(gone), nullptr) << gone;
    EXPECT_EQ(statusCode(serve(store, std::string("GET ") + gone + " HTTP/1.1\r\n\r\n").status),
              404)
        << gone;
  }
  EXPECT_EQ(serve(store, "GET / HTTP/1.1\r\n\r\n").body, "<h1>hi</h1>");
  ASSERT_NE(store.get("/css/edge.bin"), nullptr);
  EXPECT_EQ(store.get("/css/edge.bin")->data.size(), defaults.max_file_bytes);
}

// Each bound on its own, over the same tree: three files of 10 bytes at
// the top, one 10-byte file three folders down.
TEST(StaticContent, EachBoundLeavesOutWhatLiesPastIt) {
  TempDir d;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "x/y/z/d.txt"}) d.write(name, "0123456789");
  struct Case {
    const char* what;
    StaticLimits limits;
    size_t loaded;
    uint64_t held;
    size_t skipped;
    std::string why;
  };
  // Each bound is inclusive. With 25 bytes in all, two files make 20 and a third would make 30, so
  // two stay out. The folder z lies three levels down: a depth of 2 leaves it out, 3 lets it in.
  // Which files win depends on the order of reading, so counts are compared and not names.
  const std::vector<Case> cases = {
      {"roomy", {}, 4, 40, 0, ""},
      {"one file", {.max_file_bytes = 9}, 0, 0, 4, "over the bound of 9 bytes for one file"},
      {"exactly one file", {.max_file_bytes = 10}, 4, 40, 0, ""},
      {"in all", {.max_total_bytes = 25}, 2, 20, 2, "past the bound of 25 bytes for all files"},
      {"exactly in all", {.max_total_bytes = 40}, 4, 40, 0, ""},
      {"files", {.max_files = 3}, 3, 30, 1, "past the bound of 3 files"},
      {"depth", {.max_depth = 2}, 3, 30, 1, "more than 2 folders below the top"},
      {"exactly deep", {.max_depth = 3}, 4, 40, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StaticContentStore store(d.path(), c.limits);
    auto n = store.loadDirectory();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.loaded);
    EXPECT_EQ(store.bytesHeld(), c.held);
    EXPECT_EQ(store.skippedCount(), c.skipped);
    ASSERT_EQ(store.skipped().size(), c.skipped);
    for (const StaticSkip& s : store.skipped()) {
      EXPECT_NE(s.why.find(c.why), std::string::npos) << s.why;
    }
  }
  StaticContentStore deep(d.path(), {.max_depth = 2});
  ASSERT_TRUE(deep.loadDirectory());
  // A folder that lies too deep is noted once, by its own path; the file inside it is not named.
  EXPECT_EQ(skippedPaths(deep), (std::vector<std::string>{"x/y/z"}));

  // Many files past a bound: each counts, the first few are named.
  TempDir many;
  for (int i = 0; i < 40; ++i) many.write("f" + std::to_string(i), "xx");
  StaticContentStore store(many.path(), {.max_file_bytes = 1});
  ASSERT_TRUE(store.loadDirectory());
  // The count goes on to 40 while the list of names stops at its own limit, so many refused files
  // cannot make it grow without end.
  EXPECT_EQ(store.skippedCount(), 40u);
  EXPECT_EQ(store.skipped().size(), StaticContentStore::kMaxSkipsNoted);
}

}  // namespace
}  // namespace bramb::http
