#pragma once
// The server's WebAssembly runtime: the hosted module, read from
// base_dir + "/wasm/orvane." + <name before ".db."> + ".wasm", compiled
// once, and the pool of its instances that answer the HTTP front's
// requests, calling back into the engine through the host functions.
//
// Thread-safety: handleRequestRaw from any number of threads at once;
// attachEventBus and setModeProbe at start-up, before requests arrive.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/src/wasm/capi.h"
#include "db/src/wasm/host.h"
#include "db/src/wasm/pool.h"
#include "lib/utils/error.h"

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
  // Fails with the errors of the module file, the compilation, the pool's
  // settings (InvalidConfig when min_instances > max_instances or
  // max_instances is 0) and instance creation.
  static utils::Result<std::unique_ptr<WasmRuntime>> init(const common::config::Config& config,
                                                          engine::engine::Engine& db);
  ~WasmRuntime();

  // Gives every instance (present and future) the bus to publish to.
  void attachEventBus(bramb::sse::EventBus* bus);
  // Lets host requests follow the server's offline mode.
  void setModeProbe(std::function<bool()> offline) { mode_.set(std::move(offline)); }

  // Borrows an instance, runs the request on it and gives it back.
  [[nodiscard]] utils::Result<std::string> handleRequestRaw(std::string_view raw);

  engine::engine::Engine& dbEngine() { return db_; }
  InstancePool& pool() { return *pool_; }
  capi::Engine& wasmEngine() { return *wasm_engine_; }
  const capi::Module& module() const { return *module_; }
  bramb::sse::EventBus* eventBus() const { return event_bus_; }
  const host::ModeGate& modeGate() const { return mode_; }

 private:
  explicit WasmRuntime(engine::engine::Engine& db) : db_(db) {}

  std::unique_ptr<capi::Engine> wasm_engine_;
  std::unique_ptr<capi::Store> store_;
  std::unique_ptr<capi::Module> module_;
  std::unique_ptr<InstancePool> pool_;
  engine::engine::Engine& db_;
  bramb::sse::EventBus* event_bus_ = nullptr;
  host::ModeGate mode_;
};

}  // namespace wasm::runtime
