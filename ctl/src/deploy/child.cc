/*
 * Runs one child process, or two joined by a pipe, and collects their output and how they ended.
 * Both entry points follow the same order: make the descriptors, spawn, close the parent's copies
 * of the write ends, drain the pipes to their end, then reap. Draining ends only when no process
 * holds a write end any more, which is why those closes matter.
 */
#include "ctl/src/deploy/child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>


extern char** environ;

namespace deploy::child {

namespace {

// An owned descriptor; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is emptied so that exactly one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Marking it empty keeps the destructor from closing the number again after an early reset,
    // when it might already belong to another file.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

utils::Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec keeps each child from inheriting the other pipe ends; a stray write end in a
  // child would hold back end of file for the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) return utils::fail(utils::errorFromErrno(errno, "pipe"));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The descriptors a child gets as its standard input, output and error.
struct Stdio {
  int in, out, err;
};

// Starts argv[0], looked up on PATH, with the parent's environment. `argv` must not be empty, and
// the descriptors in `io` stay the caller's to close.
utils::Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& cwd,
                           Stdio io) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so these three survive into the new
  // program while the originals close.
  posix_spawn_file_actions_adddup2(&actions, io.in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, io.out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, io.err, STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno. ENOENT may mean a missing
  // `cwd` as well as a missing program.
  if (rc != 0) {
    if (rc == ENOENT) return utils::fail(utils::Error::FileNotFound);
    return utils::fail(utils::errorFromErrno(rc, argv[0]));
  }
  return pid;
}

// Reads every given descriptor to its end at once, so that no child blocks
// on a full pipe while the tool waits on another one.
void drain(std::vector<std::pair<int, std::string*>> sources) {
  char buf[65536];
  while (!sources.empty()) {
    // Rebuilt every round because `sources` shrinks; fds[k] and sources[k] must describe the same
    // pipe.
    std::vector<pollfd> fds;
    for (auto& s : sources) fds.push_back({s.first, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Backwards, so that an erase moves only entries already handled: with three sources, erasing
    // index 1 moves the old 2 down, and index 0 still matches its pollfd.
    for (size_t k = fds.size(); k-- > 0;) {
      // Any event counts, not just POLLIN: a pipe whose writers have gone may report only POLLHUP,
      // and the read is what finds its end.
      if (fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sources.erase(sources.begin() + static_cast<long>(k));
        continue;
      }
      sources[k].second->append(buf, static_cast<size_t>(n));
    }
  }
}

void reap(pid_t pid, Outcome& o) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  o.exited = WIFEXITED(ws);
  // Exit status 2 gives exited, 2, 0; a SIGKILL gives not exited, 0, 9. A status of 0 therefore
  // means success only together with `exited`.
  o.status = o.exited ? WEXITSTATUS(ws) : 0;
  o.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
}

// As standard input this gives a child end of file at once instead of the user's terminal.
utils::Result<Fd> devNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::fail(utils::errorFromErrno(errno, "/dev/null"));
  return Fd(fd);
}

}  // namespace

std::string Outcome::describe() const {
  if (exited) return "exit status " + std::to_string(status);
  return "signal " + std::to_string(signal);
}

utils::Result<Outcome> run(const std::vector<std::string>& argv, const std::string& cwd) {
  auto in = devNull();
  if (!in) return utils::fail(in.error());
  auto out = makePipe();
  if (!out) return utils::fail(out.error());
  auto err = makePipe();
  if (!err) return utils::fail(err.error());
  auto pid = spawn(argv, cwd, {in->get(), out->write.get(), err->write.get()});
  if (!pid) return utils::fail(pid.error());
  // While the parent held these write ends, drain would never see the end of either pipe.
  out->write.reset();
  err->write.reset();
  Outcome o;
  drain({{out->read.get(), &o.out}, {err->read.get(), &o.err}});
  // Reaping comes after draining: a child blocked on a full pipe would never exit, and waiting for
  // it first would hang.
  reap(*pid, o);
  return o;
}

utils::Result<PipeOutcome> runPipe(const std::vector<std::string>& first,
                                   const std::vector<std::string>& second, int second_out) {
  // Everything that can fail without a child is made first, so these early returns leave no
  // process to reap.
  auto in = devNull();
  if (!in) return utils::fail(in.error());
  auto link = makePipe();
  if (!link) return utils::fail(link.error());
  auto err1 = makePipe();
  if (!err1) return utils::fail(err1.error());
  auto out2 = makePipe();
  if (!out2) return utils::fail(out2.error());
  auto err2 = makePipe();
  if (!err2) return utils::fail(err2.error());

  PipeOutcome r;
  auto pid1 = spawn(first, "", {in->get(), link->write.get(), err1->write.get()});
  if (!pid1) return utils::fail(pid1.error());
  // Leaves the first child as the writer, so the second sees end of input once the first is done.
  link->write.reset();
  err1->write.reset();
  // With `second_out` given, the output goes straight to that descriptor, which stays the
  // caller's, and `second.out` ends up empty because nothing writes to `out2`.
  auto pid2 = spawn(second, "",
                    {link->read.get(), second_out >= 0 ? second_out : out2->write.get(),
                     err2->write.get()});
  // The first stage now writes into a pipe nobody reads (or has already
  // finished); closing our read end lets it end with SIGPIPE either way.
  link->read.reset();
  // The first child is already running, so it is drained and reaped before the error is returned.
  if (!pid2) {
    drain({{err1->read.get(), &r.first.err}});
    reap(*pid1, r.first);
    return utils::fail(pid2.error());
  }
  out2->write.reset();
  err2->write.reset();
  // All three are read together, since either child could stall on a full pipe and hold up the
  // other through the link.
  drain({{err1->read.get(), &r.first.err},
         {out2->read.get(), &r.second.out},
         {err2->read.get(), &r.second.err}});
  reap(*pid1, r.first);
  reap(*pid2, r.second);
  return r;
}

}  // namespace deploy::child
