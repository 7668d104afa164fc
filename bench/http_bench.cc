// HTTP server throughput: wrk against a small JSON route of the framework's
// server and, side by side in the same run, against nginx returning the same
// body. Prints one line per run:
//   RESULT server=bramb|nginx conns=N rps=N p50_us=N p99_us=N
// Needs wrk and nginx (Debian wrk, nginx-light); a missing tool skips its
// runs with a note on standard error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/bramb/log.h"
#include "lib/bramb/server.h"

namespace {

// Runs the framework's server on a thread of this process and nginx as a child process, then loads
// both with wrk at the same connection counts. Both answer /ping with the same body, so the
// servers differ rather than the work. The framework's port is read back once it listens, while
// nginx's is picked beforehand because its configuration file has to name it. Both stay up through
// all the runs and are stopped at the end.
constexpr const char* kBody = "{\"ok\":true,\"service\":\"bench\"}";
constexpr int kSeconds = 4;

// Like a server configured to log warnings and errors only.
void quietLog(bramb::LogLevel level, std::string_view scope, std::string_view msg) {
  if (level > bramb::LogLevel::warn) return;
  // The explicit lengths are needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(scope.size()), scope.data(),
               static_cast<int>(msg.size()), msg.data());
}

// Binds to port 0 on loopback, so the kernel picks an unused port, and reads the number back with
// getsockname. The socket is closed again so that nginx can bind that port.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t sl = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool haveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// wrk prints latencies as e.g. "123.45us", "1.20ms" or "1.02s".
double toMicros(const std::string& v) {
  double x = std::atof(v.c_str());
  // "us" and "ms" also end in "s", so plain seconds must be tested last: "1.20ms" gives 1200, but
  // would give 1200000 if "s" came first.
  if (v.ends_with("us")) return x;
  if (v.ends_with("ms")) return x * 1000;
  if (v.ends_with("s")) return x * 1e6;
  return x;
}

void runWrk(const char* server, uint16_t port, int conns) {
  // wrk refuses to run with fewer connections than threads, so 1 connection gets 1 thread and 64
  // get 4.
  int threads = conns < 4 ? conns : 4;
  std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                    std::to_string(kSeconds) + "s --latency http://127.0.0.1:" +
                    std::to_string(port) + "/ping 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return;
  double rps = 0, p50 = 0, p99 = 0;
  char line[512];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    char a[64], b[64];
    // The width 63 leaves room for the terminating null in each buffer. Lines with fewer than two
    // words are skipped, and a figure whose line never appears stays 0.
    if (std::sscanf(line, " %63s %63s", a, b) != 2) continue;
    std::string k = a;
    if (k == "50%") p50 = toMicros(b);
    if (k == "99%") p99 = toMicros(b);
    if (k == "Requests/sec:") rps = std::atof(b);
  }
  ::pclose(p);
  std::printf("RESULT server=%s conns=%d rps=%.0f p50_us=%.0f p99_us=%.0f\n", server, conns, rps,
              p50, p99);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (!haveTool("wrk")) {
    std::fprintf(stderr, "http_bench: wrk not installed, nothing measured\n");
    return 0;
  }
  bramb::setLogFunction(&quietLog);
  bramb::server::Config cfg;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.drain_timeout_ms = 0;
  auto made = bramb::server::Server::init(cfg);
  if (!made) return 1;
  std::unique_ptr<bramb::server::Server> server = std::move(*made);
  server->router().get("/ping", [](const bramb::http::Request&, bramb::http::Response& res)
                                    -> utils::Result<void> {
    ORV_TRY(res.setHeader("Content-Type", "application/json"));
    res.write(kBody);
    return {};
  });
  // listen() occupies its thread while serving, so main polls until the port chosen for cfg.port =
  // 0 is known.
  std::thread serving([&] { (void)server->listen(); });
  while (server->boundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Stays -1 when nginx is not started; the later runs and the cleanup test for a positive pid.
  pid_t nginx = -1;
  uint16_t nginx_port = 0;
  std::filesystem::path dir;
  if (haveTool("nginx") || std::filesystem::exists("/usr/sbin/nginx")) {
    char tmpl[] = "/tmp/bramb_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    nginx_port = freePort();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // fork. "daemon off" keeps nginx in the forked process, whose pid is signalled and awaited
    // later.
    std::ofstream(dir / "nginx.conf")
        << "worker_processes auto;\ndaemon off;\npid " << (dir / "nginx.pid").string()
        << ";\nerror_log " << (dir / "error.log").string()
        << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir.string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << nginx_port
        << ";\n    location /ping {\n      default_type application/json;\n      return 200 '"
        << kBody << "';\n    }\n  }\n}\n";
    nginx = ::fork();
    if (nginx == 0) {
      std::string conf = (dir / "nginx.conf").string();
      std::string prefix = dir.string();
      ::execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", prefix.c_str(), nullptr);
      ::_exit(127);
    }
    // nginx gives the parent no signal that it is listening, hence the fixed wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } else {
    std::fprintf(stderr, "http_bench: nginx not installed, comparison skipped\n");
  }

  for (int conns : {1, 64}) {
    runWrk("bramb", server->boundPort(), conns);
    if (nginx > 0) runWrk("nginx", nginx_port, conns);
  }

  // SIGQUIT asks nginx to finish gracefully; its directory is removed only after it has exited.
  if (nginx > 0) {
    ::kill(nginx, SIGQUIT);
    ::waitpid(nginx, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // stop() comes before join(), which waits for listen() to return.
  server->stop();
  serving.join();
  return 0;
}
