#pragma once
// The server's WebAssembly runtime: the hosted module, read from
// base_dir + "/wasm/orvane." + <name before ".db."> + ".wasm", compiled
// once, and the pool of its instances that answer the HTTP front's
// requests, calling back into the engine through the host functions.
//
// Every call into the module runs under `wasm.call_timeout_ms`; each
// instance's memory and tables together are capped at `wasm.max_memory_mb`
// (see capi::Module::capGrowth). The answers the module's instances make are
// held until the front has written them, within the budget
// `wasm.http.max_response_bytes_in_flight` (see host::AnswerRoom).
//
// Thread-safety: handleRequestRaw and interrupt from any number of threads
// at once; attachEventBus and the probes at start-up, before requests
// arrive.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/src/wasm/capi.h"
#include "db/src/wasm/host.h"
#include "db/src/wasm/pool.h"
#include "lib/utils/error.h"
#include "lib/utils/line_budget.h"

namespace common::config {
struct Config;
}
namespace engine::engine {
class Engine;
}

namespace wasm::runtime {

using pool::InstancePool;

// Scope of the runtime layer's own lines ("code unexpectedly trapped").
inline constexpr std::string_view kRuntimeScope = "wasm_rt";

// Guest address at which every request is copied.
inline constexpr uint32_t kRequestAddress = 65536;
// Pages every instance's memory grows by at creation.
inline constexpr uint32_t kGrowPages = 64;
// Smallest accepted module file.
inline constexpr size_t kMinModuleSize = 1024;

// The module file of `config`: empty `name` gives WasmNameNotConfigured.
utils::Result<std::string> modulePath(const common::config::Config& config);

class WasmRuntime {
 public:
  // Reads and compiles the module and fills the pool with min_instances.
  // Fails with the errors of the module file, the compilation (ModuleInit,
  // also for a module whose memory or tables do not fit max_memory_mb), the
  // settings
  // (InvalidConfig when min_instances > max_instances, max_instances is 0,
  // or call_timeout_ms or max_memory_mb is 0) and instance creation.
  static utils::Result<std::unique_ptr<WasmRuntime>> init(const common::config::Config& config,
                                                          engine::engine::Engine& db);
  ~WasmRuntime();

  // Gives every instance (present and future) the bus to publish to.
  void attachEventBus(bramb::sse::EventBus* bus);
  // Lets host requests follow the server's offline mode.
  void setModeProbe(std::function<bool()> offline) { mode_.set(std::move(offline)); }
  // Lets host requests follow the server's limits as they change; until
  // set, they keep those of the configuration given to init.
  void setLimitsProbe(std::function<host::RequestLimits()> probe) {
    limits_.set(std::move(probe));
  }

  // Borrows an instance, runs the request on it and gives it back. Fails
  // with Timeout when the module ran past call_timeout_ms, and Canceled
  // once interrupt() was called; the instance is rebuilt after those and
  // after a Trap (not after Canceled).
  // The answer holds its room in answerBudget() until it goes; a module
  // whose answer found none fails with AnswerRoomFull.
  [[nodiscard]] utils::Result<host::Answer> handleRequestRaw(std::string_view raw);

  // For shutdown: stops every running call into the module at once, and
  // fails every later request with Canceled. Irreversible.
  void interrupt();
  bool interrupted() const { return wasm_engine_->interrupted(); }
  // The deadline of a call into the module starting now.
  capi::Deadline callDeadline() const;

  engine::engine::Engine& dbEngine() { return db_; }
  InstancePool& pool() { return *pool_; }
  capi::Engine& wasmEngine() { return *wasm_engine_; }
  const capi::Module& module() const { return *module_; }
  bramb::sse::EventBus* eventBus() const { return event_bus_; }
  // The budget of the answers held at once (`wasm.http.max_response_bytes_in_flight`).
  const std::shared_ptr<host::AnswerBudget>& answerBudget() const { return answers_; }
  const host::ModeGate& modeGate() const { return mode_; }
  const host::LimitsGate& limitsGate() const { return limits_; }
  // The budget of the lines that requests make the module's instances and
  // the HTTP front write (traps, refused host calls): per instance and in
  // all, so a module that fails in a loop cannot fill the log file.
  utils::line_budget::LineBudget& lines() { return lines_; }
  // A number for a new instance, never given twice: its key in lines().
  uint64_t nextInstanceId() { return next_instance_id_.fetch_add(1) + 1; }

 private:
  explicit WasmRuntime(engine::engine::Engine& db) : db_(db) {}

  std::unique_ptr<capi::Engine> wasm_engine_;
  std::unique_ptr<capi::Store> store_;
  std::unique_ptr<capi::Module> module_;
  std::unique_ptr<InstancePool> pool_;
  engine::engine::Engine& db_;
  bramb::sse::EventBus* event_bus_ = nullptr;
  std::shared_ptr<host::AnswerBudget> answers_;
  host::ModeGate mode_;
  host::LimitsGate limits_;
  std::chrono::milliseconds call_timeout_{0};
  utils::line_budget::LineBudget lines_;
  std::atomic<uint64_t> next_instance_id_{0};
};

}  // namespace wasm::runtime
