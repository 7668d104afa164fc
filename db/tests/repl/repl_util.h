#pragma once
// Shared pieces of the replication tests: a stand-in query node (a local
// TCP listener that answers Authenticate and ShipWal frames as told), a
// capture of the log lines, and settings for a command node under a
// temporary folder.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/src/common/config.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/proto/operation.h"
#include "lib/utils/tests/wait.h"

namespace repl_test {

using u128 = unsigned __int128;

// One ShipWal packet as the stand-in received it (owned copies).
struct Received {
  uint8_t op_kind = 0;
  std::string store_ns;
  uint64_t lsn = 0;
  u128 doc_id = 0;
  int64_t timestamp = 0;
  std::string data;
};

// What the stand-in answers.
enum class Answer : uint8_t {
  ok,       // Reply ok to every frame
  reject,   // Reply err with kRefusal to every ShipWal frame (logins still succeed)
  silent,   // read frames, never answer
  refuse,   // close every connection at once
};

// The error object of the stand-in's refusals, as a query node that cannot
// apply a change sends it.
inline constexpr std::string_view kRefusal =
    R"({"code":1500,"message":"apply failed: error.OutOfMemory"})";
// ... and of a change of a kind it does not know (it predates it).
inline constexpr std::string_view kUnknown =
    R"({"code":1500,"message":"apply failed: error.UnknownOpKind"})";

class FakeQueryNode {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port). Logins must carry
  // `uid`/`key`; others are answered with an err Reply.
  explicit FakeQueryNode(uint16_t port = 0, std::string uid = "admin",
                         std::string key = "secret-key");
  ~FakeQueryNode();
  FakeQueryNode(const FakeQueryNode&) = delete;
  FakeQueryNode& operator=(const FakeQueryNode&) = delete;

  uint16_t port() const { return port_; }
  void setAnswer(Answer a) { answer_.store(a); }
  // Logins must carry `key` from now on (the query node took a key change).
  void setKey(std::string key);
  // A login with `key` is answered as a query node answers the key that a
  // replicated change replaced (empty: none is).
  void setReplacedKey(std::string key);
  // Logins refused for their key (the replaced key's answers not counted).
  size_t failedLogins() const { return failed_logins_.load(); }
  // Answers the log sync with err, as a query node that predates it does.
  void setRefuseLogSync(bool refuse) { refuse_log_sync_.store(refuse); }
  // Answers the log sync with kRefusal, as a query node whose sync fails.
  void setFailLogSync(bool fail) { fail_log_sync_.store(fail); }
  // Once the `n`-th ShipWal change has been received, answers nothing more
  // until release() (0: never holds).
  void holdAfter(size_t n);
  void release() { holdAfter(0); }

  std::vector<Received> received() const;
  size_t connections() const { return connections_.load(); }
  size_t logins() const { return logins_.load(); }
  // Flush requests of logged-in connections.
  size_t flushes() const { return flushes_.load(); }
  // Log syncs answered ok (they are not among received()).
  size_t logSyncs() const { return log_syncs_.load(); }
  // ShipWal frames that arrived on a connection that had not logged in.
  size_t unauthenticated() const { return unauthenticated_.load(); }
  // The LSNs the pairing checks carried, in order (they are not among
  // received()).
  std::vector<uint64_t> pairingChecks() const;
  // The position checks, {LSN, data}, in order, whatever they were
  // answered (the ones answered ok are among received() too).
  std::vector<std::pair<uint64_t, std::string>> positionChecks() const;
  // Refuses pairing checks as a query node holding documents written up to
  // `lsn` does (0: answers them ok).
  void setOwnDocumentsUpTo(uint64_t lsn) { own_documents_.store(lsn); }
  // Refuses pairing checks (and the history checks before them) as an
  // unknown kind, as a query node that predates them does; otherwise a
  // history check is answered as by a node whose data was not restored.
  void setPredatesPairing(bool predates) { predates_pairing_.store(predates); }
  // Answers history checks as a query node whose data was restored does,
  // with `report` (repl_wal::RestoredReport's bytes; empty: not restored).
  void setRestoredReport(std::string report) {
    std::lock_guard lock(mu_);
    restored_report_ = std::move(report);
  }
  // Answers every change with an ok Reply carrying `bytes` of data (0:
  // plain replies) over connections with small socket buffers (those
  // accepted from now on), and ends the connection, as a query node's
  // session does, once nothing of a reply was taken for `stall_limit_ms`
  // (0: no limit).
  void setLargeReplies(size_t bytes, uint64_t stall_limit_ms) {
    reply_bytes_.store(bytes);
    stall_limit_ms_.store(stall_limit_ms);
  }
  // Connections ended for a reply not taken within the stall limit.
  size_t stalls() const { return stalls_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  const std::string uid_;
  std::string key_;           // GUARDED_BY(mu_)
  std::string replaced_key_;  // GUARDED_BY(mu_)
  std::atomic<size_t> failed_logins_{0};
  std::atomic<Answer> answer_{Answer::ok};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> logins_{0};
  std::atomic<size_t> flushes_{0};
  std::atomic<size_t> log_syncs_{0};
  std::atomic<bool> refuse_log_sync_{false};
  std::atomic<bool> fail_log_sync_{false};
  std::atomic<size_t> unauthenticated_{0};
  std::atomic<uint64_t> own_documents_{0};
  std::atomic<bool> predates_pairing_{false};
  std::atomic<size_t> reply_bytes_{0};
  std::atomic<uint64_t> stall_limit_ms_{0};
  std::atomic<size_t> stalls_{0};
  std::vector<uint64_t> pairing_checks_;  // GUARDED_BY(mu_)
  std::string restored_report_;           // GUARDED_BY(mu_)
  std::vector<std::pair<uint64_t, std::string>> position_checks_;  // GUARDED_BY(mu_)
  mutable std::mutex mu_;
  std::vector<Received> received_;  // GUARDED_BY(mu_)
  std::vector<int> open_fds_;       // GUARDED_BY(mu_)
  size_t hold_after_ = 0;           // GUARDED_BY(mu_)
  std::condition_variable released_;
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;  // touched by the accept thread only
};

// A port on 127.0.0.1 where nothing listens, which no other test process
// is handed while this one lives.
uint16_t unusedPort();

// Settings of a command node whose data lives under `base` and whose query
// node is 127.0.0.1:`port`, logging in as "admin" with "secret-key".
::common::config::Config commandConfig(const std::string& base, uint16_t port,
                                       uint64_t sync_interval_ms);

// The packets of a replication-log file's bytes, up to a torn or damaged
// record.
std::vector<std::string> recordsOf(const std::string& file);

// The lower-case hex form of `text` (as the login-keys file holds keys).
std::string hexOf(std::string_view text);

// A BSON document {"n": n, "pad": "<pad x's>"}.
std::string bsonDoc(int64_t n, size_t pad = 0);

// Collects every log line written while it lives. Declare it before
// anything whose threads log, so that it outlives them.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Lines whose text contains `text`.
  std::vector<std::string> matching(std::string_view text) const;

 private:
  orv_test::TempDir dir_;
  // What the nodes log is what waits see of their progress.
  utils_test::WatchedDir watched_{dir_.path()};
  int fd_ = -1;
};

// Waits bounded by progress: the captured log lines and the watched
// directories (lib/utils/tests/wait.h).
using utils_test::waitFor;

}  // namespace repl_test
