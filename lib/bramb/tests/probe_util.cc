// The probe program: a small application on the framework that the
// out-of-process tests drive with curl and raw sockets.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/bramb/http/cors.h"
#include "lib/bramb/tests/net_util.h"

namespace bramb::testing {

namespace {

struct ItemReq {
  std::string id;
  std::optional<std::string> q;
  static std::span<const http::Field<ItemReq>> fields() {
    // The table is static because the returned span merely points at it. Each entry ties a field's
    // name to the member it fills.
    static const http::Field<ItemReq> f[] = {{"id", &ItemReq::id}, {"q", &ItemReq::q}};
    return f;
  }
};

struct ItemHandler {
  using Request = ItemReq;
  // The id "missing" is the way to provoke a NotFound error. Otherwise an absent q shows as "-":
  // id 7 alone gives {"id":"7","q":"-"}.
  utils::Result<std::string> handle(const ItemReq& r) {
    if (r.id == "missing") return utils::fail(utils::Error::NotFound);
    return "{\"id\":\"" + r.id + "\",\"q\":\"" + r.q.value_or("-") + "\"}";
  }
};

struct LoginReq {
  std::string user_id;
  std::optional<std::string> key;
  std::optional<int32_t> db;
  static constexpr bool kBodyBound = true;
  static std::span<const http::Field<LoginReq>> fields() {
    // Only user_id is marked required; the other two are optional members and may stay unset.
    static const http::Field<LoginReq> f[] = {{"user_id", &LoginReq::user_id, http::kRequired},
                                              {"key", &LoginReq::key},
                                              {"db", &LoginReq::db}};
    return f;
  }
};

struct LoginHandler {
  using Request = LoginReq;
  utils::Result<std::string> handle(const LoginReq& r) {
    return "user=" + r.user_id + " key=" + r.key.value_or("<none>") +
           " db=" + (r.db ? std::to_string(*r.db) : std::string("<none>"));
  }
};

// Probe lines go to standard error; per-request lines only when asked, so
// that load runs do not flood it.
bool g_verbose = false;
void probeLog(LogLevel level, std::string_view scope, std::string_view msg) {
  if (level == LogLevel::info && !g_verbose) return;
  // The views need not end in a NUL, so their lengths are passed as precisions.
  std::fprintf(stderr, "[%s][%.*s] %.*s\n", std::string(levelWord(level)).c_str(),
               static_cast<int>(scope.size()), scope.data(), static_cast<int>(msg.size()),
               msg.data());
}

}  // namespace

// Reads the options, builds the app and blocks in run() until it ends. The exit status is 0 after
// a good run, 2 when the set-up fails and 3 when run() reports an error.
int probeMain(int argc, char** argv) {
  server::Config cfg = testConfig();
  // Options come in name and value pairs from index 2 on, so even --verbose needs its "1". An
  // unknown name is skipped along with its value.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--static") cfg.static_dir = v;
    if (k == "--max-conn") cfg.max_connections = static_cast<uint32_t>(std::atoi(v));
    if (k == "--max-body") cfg.max_body_size = static_cast<uint32_t>(std::atoi(v));
    if (k == "--max-req") cfg.max_requests_per_connection = static_cast<uint32_t>(std::atoi(v));
    if (k == "--idle-ms") cfg.idle_timeout_ms = static_cast<uint32_t>(std::atoi(v));
    if (k == "--head-ms") cfg.head_timeout_ms = static_cast<uint32_t>(std::atoi(v));
    if (k == "--verbose") g_verbose = std::string_view(v) == "1";
    if (k == "--fd-limit") {
      // The process's own descriptor limit: the places follow it.
      rlimit lim{};
      if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
      // Just the soft limit changes, and it does so before App::init, so the app starts under the
      // new limit.
      lim.rlim_cur = static_cast<rlim_t>(std::atoi(v));
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
    }
  }
  setLogFunction(&probeLog);

  auto made = app::App::init(cfg);
  if (!made) return 2;
  std::unique_ptr<app::App> a = std::move(*made);
  // The stop route and the announcing thread use this plain pointer; the app it points to lives
  // until this function returns, after both are done.
  app::App* ap = a.get();

  // The middleware and both handlers are locals of this function, so they stay alive for the whole
  // of run().
  http::CorsMiddleware cors(http::CorsMiddleware::Config{});
  a->use(cors.middleware());
  ItemHandler items;
  LoginHandler login;
  a->route(http::Method::get, "/api/items/:id", items);
  a->route(http::Method::post, "/api/login", login);

  http::Router& r = a->server().router();
  r.get("/ping", [](const http::Request&, http::Response& res) -> utils::Result<void> {
    ORV_TRY(res.setHeader("Content-Type", "application/json"));
    res.write("{\"ok\":true}");
    return {};
  });
  r.post("/echo", [](const http::Request& req, http::Response& res) -> utils::Result<void> {
    res.write(req.body);
    return {};
  });
  r.get("/big", [](const http::Request& req, http::Response& res) -> utils::Result<void> {
    size_t n = 0;
    // The whole query is the size: /big?1000 asks for 1000 bytes, and no query gives an empty
    // body. The copy supplies the terminator strtoull needs.
    if (req.query_string) n = std::strtoull(std::string(*req.query_string).c_str(), nullptr, 10);
    res.body.resize(n);
    // The i / 13 term keeps the pattern from repeating every 26 bytes: byte 0 is 'a' but byte 26
    // is 'c', so a lost or shifted block shows up in a comparison.
    for (size_t i = 0; i < n; ++i) res.body[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return {};
  });
  r.get("/fail", [](const http::Request&, http::Response& res) -> utils::Result<void> {
    // Text is written before the error so that a test can look for it in the reply.
    res.write("partial;");
    return utils::fail(utils::Error::IoError);
  });
  r.post("/upload", [](const http::Request& req, http::Response& res) -> utils::Result<void> {
    auto part = req.getMultipartField("file");
    auto note = req.getFormParam("note");
    if (!part) return utils::fail(utils::Error::NotFound);
    // The reply is name, data and note joined by colons, with "-" for an absent name or note, as
    // in "a.txt:hello:-".
    res.write(std::string(part->filename.value_or("-")) + ":" + std::string(part->data) + ":" +
              note.value_or("-"));
    return {};
  });
  r.post("/__stop", [ap](const http::Request&, http::Response& res) -> utils::Result<void> {
    // Runs inside a request, whose reply Probe::stop() reads before it waits for the process to
    // exit.
    ap->server().stop();
    res.write("bye");
    return {};
  });

  // run() blocks this thread, so a second one waits for the port and prints it.
  std::thread announce([ap] {
    while (ap->server().boundPort() == 0) usleep(1000);
    std::printf("%u\n", static_cast<unsigned>(ap->server().boundPort()));
    // Standard output is a pipe here and so is buffered; without the flush the parent would go on
    // waiting for the line.
    std::fflush(stdout);
  });
  auto ran = a->run();
  announce.join();
  return ran ? 0 : 3;
}

}  // namespace bramb::testing
