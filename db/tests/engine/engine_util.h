#pragma once
// Shared pieces of the engine tests: an engine over a temporary directory,
// operations sent through the packet codec and the dispatcher as a session
// sends them, small BSON documents, and a capture of the log lines.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/config.h"
#include "db/src/engine/dispatch.h"
#include "db/src/engine/engine.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/proto/operation.h"

namespace engine_test {

using Key = ::common::common::Key;
using engine::dispatch::Reply;
using engine::engine::Engine;
namespace op = proto::operation;

// Settings for a test engine under `base`: small enough buffers that a few
// hundred documents fill the memtable, every append durable at once, no
// backup directory, a read cache.
::common::config::Config testConfig(const std::string& base);

// A BSON document {"n": i, "pad": "<pad bytes of 'x'>"} (length 28 + pad).
std::string doc(int64_t i, size_t pad = 0);
// A BSON document of exactly `size` bytes (at least 15).
std::string docOfSize(size_t size);

// Stores `count` documents doc(i, 20) in store `ns` (created when missing),
// in batches; their keys in order.
std::vector<Key> postMany(Engine& engine, std::string_view ns, int count);

// An engine in its own temporary directory, reopened on demand.
class EngineHarness {
 public:
  // `tweak` adjusts the settings before every open.
  explicit EngineHarness(std::function<void(::common::config::Config&)> tweak = {});
  ~EngineHarness();

  // Opens the engine (again); a failed open leaves engine() null.
  [[nodiscard]] utils::Result<void> open(engine::engine::ShipFn ship = {});
  // Releases the engine, after the final flush when `clean`.
  void close(bool clean = true);
  Engine& engine() { return *engine_; }
  const ::common::config::Config& config() const { return config_; }
  // The settings, to change one the engine reads on each use (as SetConfig
  // does on a running server).
  ::common::config::Config& settings() { return config_; }
  const std::string& dir() const { return dir_.path(); }

  // Encodes `operation` as a data packet, decodes it again and dispatches
  // the decoded operation.
  [[nodiscard]] utils::Result<Reply> send(const op::Operation& operation);

  // Insert into `ns` (auto-created); the key read back from the reply.
  Key insert(std::string_view ns, std::string_view document);
  // Read of `key` in `ns`: the reply data.
  utils::Result<std::string> read(std::string_view ns, Key key);
  // The keys of a document reply, in order.
  static std::vector<Key> replyKeys(const Reply& reply);

 private:
  orv_test::TempDir dir_;
  std::function<void(::common::config::Config&)> tweak_;
  ::common::config::Config config_;
  std::unique_ptr<Engine> engine_;
};

// The key in a 42-byte Insert reply.
Key parseInsertReply(std::string_view json);

// What a child process of runAndKill reports: a number and a key.
struct Report {
  int64_t n = 0;
  Key key = 0;
};

// Runs `body` in a child process, which reports through the function it is
// given (each report is acknowledged work). Once `kill_after` reports have
// arrived, or the child has ended, the child is killed with SIGKILL; every
// report it made before dying is returned. Call it before the test process
// starts any thread or engine of its own.
std::vector<Report> runAndKill(const std::function<void(const std::function<void(Report)>&)>& body,
                               size_t kill_after);

// Collects every log line written while it lives (the log goes to standard
// error in tests; this points it at a file).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // The lines so far, without their time-stamp prefix: "[LEVEL][scope] msg".
  std::vector<std::string> lines() const;
  // The lines whose message contains `text`.
  std::vector<std::string> matching(std::string_view text) const;

 private:
  orv_test::TempDir dir_;
  int fd_ = -1;
};

}  // namespace engine_test
