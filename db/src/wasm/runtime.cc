#include "db/src/wasm/runtime.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "db/src/common/config.h"
#include "db/src/common/config_check.h"
#include "db/src/engine/engine.h"
#include "lib/utils/log.h"

namespace wasm::runtime {

using utils::Error;
using utils::fail;
namespace log = utils::log;

namespace {

constexpr std::string_view kScope = "wasm";

// Every instance of the default pool at the default memory cap, and the
// start one being built holds twice for a moment, stay under 1 GiB
// together.
static_assert(uint64_t{hosting_config::kDefaultMaxMemoryMb} *
                  (hosting_config::kDefaultMaxInstances + 1u) <
              1024u);

utils::Result<std::vector<uint8_t>> readModuleFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::WasmModuleNotFound);
  // The stream buffer throws when a read fails (a directory in the file's
  // place, an I/O error): that is a module that cannot be read, not a
  // reason to end the server.
  try {
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) return fail(Error::WasmModuleNotFound);
    return bytes;
  } catch (const std::ios_base::failure&) {
    return fail(Error::WasmModuleNotFound);
  }
}

}  // namespace

utils::Result<std::string> modulePath(const common::config::Config& config) {
  if (config.name.empty()) return fail(Error::WasmNameNotConfigured);
  std::string_view base = config.name;
  if (size_t at = base.find(".db."); at != std::string_view::npos) base = base.substr(0, at);
  return config.base_dir + "/wasm/orvane." + std::string(base) + ".wasm";
}

utils::Result<std::unique_ptr<WasmRuntime>> WasmRuntime::init(
    const common::config::Config& config, engine::engine::Engine& db) {
  auto path = modulePath(config);
  if (!path) return fail(path.error());
  auto bytes = readModuleFile(*path);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() < kMinModuleSize) return fail(Error::WasmModuleTooSmall);

  const auto& wc = config.wasm;
  std::string why;
  if (auto checked = common::config_check::checkWasm(config, &why); !checked) {
    log::error(kScope, "%s", why.c_str());
    return fail(checked.error());
  }

  std::unique_ptr<WasmRuntime> rt(new WasmRuntime(db));
  rt->call_timeout_ = std::chrono::milliseconds(wc.call_timeout_ms);
  rt->limits_.setDefault({config.limits.max_batch_size, config.limits.max_message_size});
  rt->answers_ = std::make_shared<host::AnswerBudget>(wc.http.max_response_bytes_in_flight);
  rt->wasm_engine_ = capi::Engine::create();
  if (!rt->wasm_engine_) return fail(Error::EngineInit);
  rt->store_ = capi::Store::create(*rt->wasm_engine_);
  if (!rt->store_) return fail(Error::StoreInit);
  rt->module_ = capi::Module::compile(*rt->store_, *bytes);
  if (!rt->module_) return fail(Error::ModuleInit);
  if (auto why = rt->module_->capGrowth(uint64_t{wc.max_memory_mb} << 20)) {
    log::error(kScope, "the module does not fit an instance's cap (wasm.max_memory_mb %u): %s",
               wc.max_memory_mb, why->c_str());
    return fail(Error::ModuleInit);
  }
  rt->pool_ = std::make_unique<InstancePool>(*rt, wc.min_instances, wc.max_instances, wc.autoscale);
  ORV_TRY(rt->pool_->fill());
  return rt;
}

// The pool goes first: its instances live in stores of the engine.
WasmRuntime::~WasmRuntime() { pool_.reset(); }

void WasmRuntime::attachEventBus(bramb::sse::EventBus* bus) {
  event_bus_ = bus;
  if (pool_) pool_->attachEventBus(bus);
}

utils::Result<host::Answer> WasmRuntime::handleRequestRaw(std::string_view raw) {
  auto inst = pool_->acquire();
  if (!inst) return fail(inst.error());
  auto res = (*inst)->processRaw(raw, callDeadline());
  // A call stopped half-way may leave the module's memory half-updated.
  const bool broken = !res && (res.error() == Error::Trap || res.error() == Error::Timeout ||
                               res.error() == Error::Canceled);
  pool_->release(*inst, broken);
  return res;
}

void WasmRuntime::interrupt() {
  wasm_engine_->interrupt();
  pool_->wakeAll();
}

capi::Deadline WasmRuntime::callDeadline() const {
  return std::chrono::steady_clock::now() + call_timeout_;
}

}  // namespace wasm::runtime
