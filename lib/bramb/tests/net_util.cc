/*
 * Gives tests blocking calls over things that run elsewhere: a server or app on its own thread, a
 * peer behind a socket, or a child process. Starting one waits until its port is known, and
 * stopping one asks it to end before joining the thread or reaping the process. A client
 * connection keeps bytes it has received but not yet handed out, so its read calls share one
 * buffer. Captured log lines sit in globals behind a mutex, because server threads add to them
 * while a test reads.
 */
#include "lib/bramb/tests/net_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/bramb/http/ascii.h"
#include "lib/utils/tests/wait.h"

namespace bramb::testing {

namespace {

// The port is bound on another thread, so it is polled until it is no longer 0. If the wait ends
// first, the result is 0.
template <class S>
uint16_t waitForPort(S& s) {
  utils_test::waitFor([&] { return s.boundPort() != 0; });
  return s.boundPort();
}

std::mutex g_log_mu;
std::vector<std::string> g_log_lines;

void captureLog(LogLevel level, std::string_view scope, std::string_view msg) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log_lines.push_back(std::string(levelWord(level)) + " " + std::string(scope) + " " +
                        std::string(msg));
}

}  // namespace

// Port 0 lets the kernel pick a free port, so the real one has to be read from boundPort().
server::Config testConfig() {
  server::Config c;
  c.host = "127.0.0.1";
  c.port = 0;
  c.drain_timeout_ms = 0;
  return c;
}

// The thread uses server_, which the initializer list has already set. The constructor returns
// after the wait for the port, so a test can connect at once.
RunningServer::RunningServer(std::unique_ptr<server::Server> s) : server_(std::move(s)) {
  thread_ = std::thread([this] { (void)server_->listen(); });
  port_ = waitForPort(*server_);
}

RunningServer::~RunningServer() {
  // The stop must come before the join, which otherwise waits for a listen() that nobody has told
  // to end.
  server_->stop();
  thread_.join();
}

RunningApp::RunningApp(std::unique_ptr<app::App> a) : app_(std::move(a)) {
  thread_ = std::thread([this] { (void)app_->run(); });
  port_ = waitForPort(app_->server());
}

RunningApp::~RunningApp() {
  app_->server().stop();
  thread_.join();
}

Conn::Conn(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd_);
    // A failed connect leaves -1, which ok() reports and which keeps the destructor from closing
    // the descriptor twice.
    fd_ = -1;
    return;
  }
  // Five seconds for each receive call, not for a whole reply.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Conn::readAll() {
  // Bytes that readResponse() received beyond its reply come first, or they would be lost.
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Conn::readResponse() {
  char buf[65536];
  auto fill = [&]() {
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    // The stream ended inside the head: hand over what there is and leave the buffer empty.
    if (!fill()) return std::exchange(pending_, std::string());
  }
  std::string_view head(pending_.data(), end + 4);
  size_t body = 0;
  size_t at = http::findIgnoreCase(head, "\r\nContent-Length: ");
  // 18 is the length of the searched text: CR LF plus the 16 bytes of "Content-Length: ". The
  // number must be read before fill() runs again, since appending may move the bytes that head
  // points to.
  if (at != std::string_view::npos) body = std::strtoull(head.data() + at + 18, nullptr, 10);
  size_t total = end + 4 + body;
  while (pending_.size() < total) {
    if (!fill()) break;
  }
  total = std::min(total, pending_.size());
  std::string out = pending_.substr(0, total);
  // Bytes after this reply stay for the next call, so back-to-back replies come out one at a time.
  pending_.erase(0, total);
  return out;
}

bool Conn::closedByPeer() {
  if (!pending_.empty()) return false;
  // A server on a loaded machine may take longer than the receive time-out
  // to get to the close: wait until the socket has something to tell.
  utils_test::waitFor([&] {
    pollfd p{fd_, POLLIN, 0};
    // A time-out of 0 makes this a single look; the waiting is done by waitFor. End of stream
    // counts as readable too.
    return ::poll(&p, 1, 0) != 0;
  });
  char c;
  return ::recv(fd_, &c, 1, 0) == 0;
}

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  // The lines are global, so those of an earlier capture are dropped here; two captures alive at
  // once would share one list.
  g_log_lines.clear();
  setLogFunction(&captureLog);
}

LogCapture::~LogCapture() { setLogFunction(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_log_mu);
  return g_log_lines;
}

bool LogCapture::contains(std::string_view needle) const {
  // A connection thread may log just after the client has read its reply,
  // so a missing line is waited for while lines keep coming.
  return utils_test::waitFor(
      [&] {
        for (const std::string& l : lines()) {
          if (l.find(needle) != std::string::npos) return true;
        }
        return false;
      },
      [&] { return std::to_string(lines().size()); });
}

std::string runCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // -1 stands for a command that did not exit by itself, such as one ended by a signal.
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TempDir::TempDir() {
  // mkdtemp writes the final name into this array, so it has to be writable.
  char tmpl[] = "/tmp/bramb_test_XXXXXX";
  char* p = ::mkdtemp(tmpl);
  path_ = p != nullptr ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a file system error, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, std::string_view data) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

Probe::Probe(const std::vector<std::string>& extra) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    // With "--probe" as argument 1, the extra arguments start at index 2, where probeMain begins
    // to read.
    std::vector<std::string> args = {"/proc/self/exe", "--probe"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers go into the strings of args, so args must be complete before this loop.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // If the child ends without printing, the read meets end of file, the line is empty and the port
  // stays 0.
  port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
}

int Probe::stop() {
  if (stopped_ || pid_ <= 0) return -1;
  stopped_ = true;
  {
    // The inner block closes this connection before the wait for the child below.
    Conn c(port_);
    c.send("POST /__stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    c.readResponse();
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137 and cannot pass for a
  // clean 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A child that stop() has not already reaped is killed and waited for, so that no process or
// zombie outlives the test.
Probe::~Probe() {
  if (!stopped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

static size_t countEntries(const std::string& dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", which every directory listing holds.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

size_t countFds(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }
size_t countThreads(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/task"); }

}  // namespace bramb::testing
