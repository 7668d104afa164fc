// The database server's HTTP front under load, in one run:
//   echo: wrk (64 connections, POST of 5 bytes) against an echo route of the
//     web framework's server and against an echo module through the HTTP
//     front of a real `orvane`, with pools of 2 and 8 instances and with
//     autoscale (2 to 64):
//       RESULT server=native|wasm pool=N conns=64 ops_per_s=N p50_us=N p99_us=N
//   fan-out: 100 and 1,000 subscribers of "/events" while the module
//     publishes 100 events a second for 5 seconds; delivery latency is
//     measured from the publish request to each subscriber's read:
//       RESULT phase=sse_fanout subscribers=N events_per_s=N p99_us=N dropped=N
// Usage: bench_wasm_bench [build dir] (holding orvane and wasm_modules/;
// the program's own folder by default).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/bramb/log.h"
#include "lib/bramb/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Shared by the wrk command line and by the conns field of the echo RESULT lines, so the printed
// count always matches the load.
constexpr int kConns = 64;
// Length of each wrk run and also of the publishing phase of the fan-out, where it sets the number
// of events: 100 a second for 5 seconds gives 500.
constexpr int kSeconds = 5;

// Lets through warn and the levels ordered before it. The views carry their own length and need
// not end in a null byte, hence the precision arguments.
void quietLog(bramb::LogLevel level, std::string_view scope, std::string_view msg) {
  if (level > bramb::LogLevel::warn) return;
  std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(scope.size()), scope.data(),
               static_cast<int>(msg.size()), msg.data());
}

// Binds with port 0 so that the kernel picks an unused loopback port, then reads the choice back
// with getsockname. The socket is closed again, which lets the server started next bind the same
// number.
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

// Opens a blocking loopback connection and hands the descriptor to the caller, who must close it.
// A refused connection gives -1, which the start-up wait in Orvane uses as "not listening yet".
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY the small publish requests could be held back until earlier data is
  // acknowledged, which would add to the measured latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Turns a wrk latency into microseconds: "1.25ms" becomes 1250 and "2s" becomes 2000000. The bare
// "s" has to be tested last, because "us" and "ms" end in it too.
double toMicros(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x;
  if (v.ends_with("ms")) return x * 1000;
  if (v.ends_with("s")) return x * 1e6;
  return x;
}

// One wrk run; returns requests per second.
double runWrk(const std::string& server, const std::string& pool, uint16_t port,
              const std::string& script) {
  std::string cmd = "wrk -t4 -c" + std::to_string(kConns) + " -d" + std::to_string(kSeconds) +
                    "s --latency -s " + script + " http://127.0.0.1:" + std::to_string(port) +
                    "/echo 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  double rps = 0, p50 = 0, p99 = 0;
  char line[512];
  // Picks the figures out of wrk's text by the first word of a line, such as "99%" followed by
  // "3.10ms". Lines with fewer than two words are skipped, and a figure that never appears stays
  // 0.
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    char a[64], b[64];
    if (std::sscanf(line, " %63s %63s", a, b) != 2) continue;
    std::string k = a;
    if (k == "50%") p50 = toMicros(b);
    if (k == "99%") p99 = toMicros(b);
    if (k == "Requests/sec:") rps = std::atof(b);
  }
  ::pclose(p);
  std::printf("RESULT server=%s pool=%s conns=%d ops_per_s=%.0f p50_us=%.0f p99_us=%.0f\n",
              server.c_str(), pool.c_str(), kConns, rps, p50, p99);
  std::fflush(stdout);
  return rps;
}

// A real orvane with the echo module in a directory of its own.
class Orvane {
 public:
  // Builds a private directory with module and config, starts the server in it and waits until its
  // port accepts a connection. The build path must be absolute, since the child changes directory
  // before it runs the program. Callers check ready() before using the port.
  Orvane(const std::string& build, int min, int max, bool autoscale) {
    char tmpl[] = "/tmp/orvane_wasm_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/wasm");
    fs::copy_file(build + "/wasm_modules/wasm_echo.wasm", dir_ + "/wasm/orvane.bench.wasm");
    http_port_ = freePort();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the fork below.
    std::ofstream(dir_ + "/config.yaml")
        << "name: \"bench\"\naddress: \"127.0.0.1\"\nport: 0\nmax_sessions: 64\nbase_dir: \""
        << dir_ << "\"\ntls:\n  enabled: false\n  cert_file: \"\"\n  key_file: \"\"\n"
        << "session:\n  idle_timeout_ms: 0\nbuffers:\n  memtable: 4194304\n  vlog: 1048576\n"
        << "  wal: 1048576\ndurability:\n  enabled: true\n  flush_interval_in_ms: 1000\n"
        << "  log_archive:\n    enabled: false\n    dest_path: \"" << dir_ << "/archive\"\n"
        << "    retain_logs_days: 7\nfile_sizes:\n  vlog: 268435456\n  wal: 67108864\n"
        << "index:\n  primary:\n    pool_size: 1024\n  secondary:\n    pool_size: 256\n"
        << "logging:\n  level: \"error\"\ngc:\n  dead_ratio: 50\n"
        << "wasm:\n  enabled: true\n  min_instances: " << min << "\n  max_instances: " << max
        << "\n  autoscale: " << (autoscale ? "true" : "false") << "\n  http:\n"
        << "    host: \"127.0.0.1\"\n    port: " << http_port_ << "\n    drain_timeout_ms: 0\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      // The program gets no arguments, so the working directory is what leads it to the
      // config.yaml written above. Failures leave through _exit, which keeps the child from
      // running the parent's exit handlers or flushing its copied stdio buffers.
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string bin = build + "/orvane";
      ::execl(bin.c_str(), "orvane", nullptr);
      ::_exit(127);
    }
    // Ready once the front answers.
    for (int i = 0; i < 300; ++i) {
      int fd = connectTo(http_port_);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Waits for the server to exit before its directory is removed, so that no live process still
  // works on the files. The check on pid_ matters after a failed fork: kill with -1 would signal
  // every process the user may signal.
  ~Orvane() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return http_port_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  uint16_t http_port_ = 0;
  bool ready_ = false;
};

// Steady-clock time, good only for differences within this process. The publisher and the readers
// both take their times here, which is what makes subtracting them valid.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Fan-out: `n` subscribers, read by four epoll threads, while the module
// publishes 100 events a second.
void runFanout(const std::string& build, int n) {
  Orvane o(build, 2, 8, false);
  if (!o.ready()) {
    std::fprintf(stderr, "wasm_bench: orvane did not start\n");
    return;
  }
  constexpr int kRate = 100;
  constexpr int kReaders = 4;
  const int total = kRate * kSeconds;
  // One subscriber connection. buf holds bytes not yet parsed, and head turns true once the
  // stream's opening has been seen and cut off.
  struct Sub {
    int fd;
    std::string buf;
    int events = 0;
    bool head = false;
  };
  // One epoll thread and what it owns. Latencies are collected per thread, in microseconds, and
  // merged after the join, so recording one needs no lock.
  struct Reader {
    int ep = -1;
    std::vector<Sub> subs;
    std::vector<int64_t> latencies;
    std::thread thread;
  };
  // Sized once and never resized, because each thread keeps a reference to its element.
  std::vector<Reader> readers(kReaders);
  int connected = 0;
  for (Reader& r : readers) r.ep = ::epoll_create1(0);
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(o.port());
    if (fd < 0) continue;
    const std::string req = "GET /events HTTP/1.1\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Deals the subscribers out in turn, 250 to each reader for 1,000. All lists are complete
    // before a thread starts, since epoll events refer to subscribers by index.
    readers[i % kReaders].subs.push_back(Sub{fd, {}, 0, false});
    ++connected;
  }
  std::atomic<int> heads{0};
  std::atomic<bool> measuring{false}, done{false};
  for (Reader& r : readers) {
    for (size_t i = 0; i < r.subs.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(r.ep, EPOLL_CTL_ADD, r.subs[i].fd, &ev);
    }
    // Room for every expected delivery, 250 * 500 = 125,000 per reader at 1,000 subscribers, so
    // that no reallocation disturbs the measurement.
    r.latencies.reserve(r.subs.size() * total);
    r.thread = std::thread([&r, &heads, &measuring, &done] {
      epoll_event evs[256];
      char buf[65536];
      while (!done.load()) {
        // The 20 ms timeout lets the thread notice done even when no data arrives.
        int k = ::epoll_wait(r.ep, evs, 256, 20);
        for (int i = 0; i < k; ++i) {
          Sub& s = r.subs[evs[i].data.u64];
          // One read per wake-up is enough: epoll is level-triggered here and reports the socket
          // again while bytes remain.
          ssize_t got = ::recv(s.fd, buf, sizeof(buf), 0);
          if (got <= 0) continue;
          // Taken once per read and before parsing, so parsing time is not charged to the events
          // in this chunk.
          const int64_t now = nowNs();
          s.buf.append(buf, static_cast<size_t>(got));
          if (!s.head) {
            size_t at = s.buf.find("retry: 3000\n\n");
            // The opening may arrive in pieces. The bytes stay in buf and the search runs again
            // after the next read.
            if (at == std::string::npos) continue;
            s.head = true;
            heads.fetch_add(1);
            // 13 is the length of the marker, seven characters for "retry: ", four digits and two
            // newlines. Events that came in the same read stay in the buffer.
            s.buf.erase(0, at + 13);
          }
          size_t end;
          // A blank line ends an event. An incomplete one stays in buf until the rest arrives.
          while ((end = s.buf.find("\n\n")) != std::string::npos) {
            const size_t d = s.buf.find("data: ");
            // Both finds search the whole buffer, so comparing with end rejects a match in a later
            // event as well as npos.
            if (measuring.load() && d < end && s.buf.find("event: tick") < end) {
              ++s.events;
              // The data field carries the publisher's nanosecond time, starting 6 characters
              // after "data: " begins. Sent at 5000000 and read at 5250000, it gives 250
              // microseconds.
              r.latencies.push_back((now - std::atoll(s.buf.c_str() + d + 6)) / 1000);
            }
            s.buf.erase(0, end + 2);
          }
        }
      }
    });
  }
  // Every subscriber has its head before the first event.
  for (auto until = Clock::now() + std::chrono::seconds(30);
       heads.load() < connected && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  measuring.store(true);

  // Publish requests go out on schedule, whatever the replies do; a drain
  // thread reads the replies.
  int pub = connectTo(o.port());
  // Reading on a separate thread keeps unread replies from filling the connection while the
  // publisher sticks to its schedule.
  std::thread drain([pub] {
    char reply[4096];
    while (::recv(pub, reply, sizeof(reply), 0) > 0) {
    }
  });
  const auto start = Clock::now();
  auto next = start;
  for (int i = 0; i < total; ++i) {
    // The body is the send time itself, which the readers later find in the event's data.
    std::string ts = std::to_string(nowNs());
    std::string req =
        "POST /pub HTTP/1.1\r\nContent-Length: " + std::to_string(ts.size()) + "\r\n\r\n" + ts;
    (void)::send(pub, req.data(), req.size(), MSG_NOSIGNAL);
    // Deadlines are 10 ms apart and counted from the start, not from the last send, so small
    // delays don't add up. After a late send the next ones follow at once until the schedule is
    // met again.
    next += std::chrono::milliseconds(1000 / kRate);
    std::this_thread::sleep_until(next);
  }
  // Stragglers get two more seconds.
  auto count = [&] {
    int64_t c = 0;
    for (Reader& r : readers) {
      for (const Sub& s : r.subs) c += s.events;
    }
    return c;
  };
  for (auto until = Clock::now() + std::chrono::seconds(2);
       count() < static_cast<int64_t>(connected) * total && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Includes the wait for stragglers, so events_per_s is averaged over slightly more than the 5
  // seconds of publishing.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done.store(true);
  std::vector<int64_t> latencies;
  for (Reader& r : readers) {
    // The join must come first: only then may the thread's latencies be read and its sockets
    // closed.
    r.thread.join();
    latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
    for (Sub& s : r.subs) ::close(s.fd);
    ::close(r.ep);
  }
  const int64_t delivered = static_cast<int64_t>(latencies.size());
  // Counted against the n requested subscribers, so one that never connected adds all of its 500
  // events to the drops.
  const int64_t dropped = static_cast<int64_t>(n) * total - delivered;
  std::sort(latencies.begin(), latencies.end());
  // With 50,000 sorted samples this is index 49,500. The empty case is handled apart, as there is
  // no element to read.
  const int64_t p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  std::printf("RESULT phase=sse_fanout subscribers=%d events_per_s=%.0f p99_us=%lld dropped=%lld\n",
              n, static_cast<double>(delivered) / secs, static_cast<long long>(p99),
              static_cast<long long>(dropped));
  std::fflush(stdout);
  ::shutdown(pub, SHUT_RDWR);
  // The shutdown above wakes the blocked recv and ends the drain loop. Closing the descriptor has
  // to wait until that thread is done with it.
  drain.join();
  ::close(pub);
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute: the server runs in a directory of its own. Without an
  // argument, the folder this program was built in.
  const std::string build = argc > 1 ? fs::absolute(argv[1]).string()
                                     : fs::read_symlink("/proc/self/exe").parent_path().string();
  // Only the echo comparison needs wrk; the fan-out below runs either way.
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wasm_bench: wrk not installed, echo runs skipped\n");
  } else {
    const std::string script = "/tmp/wasm_bench_post.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = \"hello\"\n";

    bramb::setLogFunction(&quietLog);
    bramb::server::Config cfg;
    cfg.host = "127.0.0.1";
    // Port 0 leaves the choice to the system; the actual port is read from boundPort() once the
    // server listens.
    cfg.port = 0;
    cfg.drain_timeout_ms = 0;
    auto made = bramb::server::Server::init(cfg);
    if (!made) return 1;
    std::unique_ptr<bramb::server::Server> server = std::move(*made);
    server->router().post("/echo", [](const bramb::http::Request& req,
                                      bramb::http::Response& res) -> utils::Result<void> {
      res.write(req.body);
      return {};
    });
    // listen() runs on its own thread, and the loop below waits for a nonzero port before wrk gets
    // its address. The server object must outlive this thread, hence stop() and then join()
    // further down.
    std::thread serving([&] { (void)server->listen(); });
    while (server->boundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double native = runWrk("native", "-", server->boundPort(), script);
    server->stop();
    serving.join();

    struct Pool {
      std::string name;
      int min, max;
      bool autoscale;
    };
    double pool8 = 0;
    for (const Pool& p : std::vector<Pool>{{"2", 2, 2, false}, {"8", 8, 8, false},
                                           {"auto", 2, 64, true}}) {
      // Lives for one pass of the loop, so each pool is measured with no other orvane from this
      // program running.
      Orvane o(build, p.min, p.max, p.autoscale);
      if (!o.ready()) {
        std::fprintf(stderr, "wasm_bench: orvane did not start\n");
        continue;
      }
      double rps = runWrk("wasm", p.name, o.port(), script);
      if (p.name == "8") pool8 = rps;
    }
    // pool8 stays 0 when that server did not start, and the ratio is then printed as 0.00. A
    // native result of 0 prints no ratio, which avoids the division.
    if (native > 0) std::printf("RATIO wasm_pool8_vs_native=%.2f\n", pool8 / native);
  }
  // Each call starts a fresh server. The full deliveries would be 50,000 and 500,000 events.
  for (int n : {100, 1000}) runFanout(build, n);
  return 0;
}
