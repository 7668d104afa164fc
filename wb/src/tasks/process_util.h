#pragma once
// Process utilities of the workbench's service and app managers: the one
// place where child processes are started (always from an argument list,
// never through a shell), PID files are read and written, liveness is
// tested and process metrics are sampled from /proc.
//
// A running service or app is known only by its PID file. Because a PID
// can be reused once its process is gone, a recorded process is trusted
// only while its working directory is the service's or app's directory
// (isOwnedAlive); a PID of 0 or below is never signalled (it would address
// a process group, or every process for -1).
//
// Children are reaped: every liveness test of one of our own children
// first collects its exit status (waitpid with WNOHANG), and a zombie whose
// parent is another process counts as not alive, so an exited process is
// never mistaken for a running one.
//
// Thread-safety: no shared state; every function may be called from any
// thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/utils/error.h"

namespace tasks::process_util {

// Resident memory and CPU time of one process.
struct ProcessMetrics {
  uint64_t rss_bytes = 0;
  // User plus system CPU time, in microseconds.
  uint64_t cpu_time_us = 0;
};

// How to start one child process.
struct SpawnSpec {
  // argv[0] is the program: a path (made absolute against the workbench's
  // working directory before the child changes directory), or a bare name
  // looked up on PATH.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps the workbench's.
  std::string cwd;
  // Files that standard output and standard error are appended to (created
  // kLogMode, never opened through a link); empty connects the stream to
  // /dev/null. Standard input is always
  // /dev/null.
  std::string stdout_path;
  std::string stderr_path;
};

// Starts the child with the workbench's environment, a clean signal mask
// and default signal actions, and no inherited descriptor beyond 0-2.
// Returns its PID; the caller must eventually reap it (isAliveByPid does).
// Fails with SpawnFailed when the program cannot be started (missing, not
// executable, a redirection file that cannot be opened).
[[nodiscard]] utils::Result<pid_t> spawnProcess(const SpawnSpec& spec);

// True exactly when the process exists, may be signalled by the workbench
// and has not exited (an exited child of ours is reaped here). False for
// pid <= 0.
bool isAliveByPid(pid_t pid);

// True when pid is alive and its working directory (/proc/PID/cwd) is
// `dir` (both resolved to canonical paths). False when either cannot be
// read, e.g. for another user's process.
bool isOwnedAlive(pid_t pid, std::string_view dir);

// Polls isAliveByPid up to `polls` times, `interval` apart; true as soon
// as the process is gone, false when it outlives every poll.
bool waitForExit(pid_t pid, int polls, std::chrono::milliseconds interval);

// Sends SIGKILL; nothing for pid <= 0; the outcome is ignored.
void killByPid(pid_t pid);

// Mode of the logs a child's output streams go to.
inline constexpr mode_t kLogMode = 0640;

// Succeeds when `program` is a regular file (not a link) and its folder a
// folder, both of the workbench's own user and writable by nobody else:
// otherwise another local user could swap what the workbench runs as its
// own user. PermissionDenied after logging which one fails and why;
// SpawnFailed when either is missing. The managers ask it before every
// start of a service's or an app's program.
[[nodiscard]] utils::Result<void> checkPrivateProgram(const std::string& program);

// Succeeds when the program open as `fd`, configured as `configured`, can
// be changed by nobody but the workbench's user and root, as sshd's
// StrictModes asks of the files it trusts: the program is a regular file,
// and it and every folder above it, on its real path and on `configured`
// (relative to the working directory when not absolute), belong to the
// workbench's user or to root and are writable by neither group nor others
// (a root-owned sticky folder such as /tmp excepted); so does every link
// met while following `configured`, in its folders too. Otherwise another
// local user could hand the workbench a program that it copies and runs
// as its own user. PermissionDenied after logging which path fails and why.
[[nodiscard]] utils::Result<void> checkTrustedSource(int fd, const std::string& configured);

// How a service or app is started: spawnProcess, then its PID recorded in
// spec.cwd + "/pid". When the PID file cannot be written the process is
// killed and reaped again (logged to `log_scope`), since a process without
// a PID file could never be stopped or seen again; the write error then.
[[nodiscard]] utils::Result<pid_t> spawnRecorded(const SpawnSpec& spec,
                                                 std::string_view log_scope);

// The end of a stop, after its first signal: waitForExit, and when the
// process outlives every poll, `before_kill` (the caller's warning), SIGKILL,
// a pause of 500 ms for the kernel to end it and a last reap. False when
// the SIGKILL was needed.
bool waitOrKill(pid_t pid, int polls, std::chrono::milliseconds interval,
                const std::function<void()>& before_kill = {});

// Sends `sig`. Fails with InvalidRequest for pid <= 0, PermissionDenied,
// NotFound (no such process) or IoError.
[[nodiscard]] utils::Result<void> signalPid(pid_t pid, int sig);

// Reads dir + "/pid": the decimal PID, surrounding spaces, tabs, CR and LF
// ignored. Fails with FileNotFound (or IoError) when the file cannot be
// read, InvalidPidFile for other content, a value outside int32 or a PID
// of 0 or below.
[[nodiscard]] utils::Result<pid_t> readPidFile(std::string_view dir);

// Writes dir + "/pid" (the decimal PID, nothing else, mode 0600) through a
// temporary file and a rename, so a reader never sees a partial file.
[[nodiscard]] utils::Result<void> writePidFile(std::string_view dir, pid_t pid);

// Deletes dir + "/pid"; errors are ignored.
void removePidFile(std::string_view dir);

// `s` without leading and trailing spaces, tabs, CR and LF.
std::string_view trimSpace(std::string_view s);

// One mutex per key (a service's or app's directory), made on first use and
// kept, so every operation on one process is serialised. Thread-safe.
class KeyedLocks {
 public:
  std::shared_ptr<std::mutex> get(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// CPU time and resident memory from /proc/PID/stat (100 clock ticks a
// second, 4,096-byte pages). Never fails: zeros for a vanished process or
// an unreadable line. Allocates nothing.
ProcessMetrics getProcessMetrics(pid_t pid);

// Parses the text of a /proc/PID/stat line (exposed for tests).
ProcessMetrics parseProcStat(std::string_view line);

}  // namespace tasks::process_util
