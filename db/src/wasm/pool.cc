#include "db/src/wasm/pool.h"

#include <cstring>
#include <utility>

#include "db/src/engine/engine.h"
#include "db/src/wasm/runtime.h"
#include "lib/utils/log.h"

namespace wasm::pool {

using utils::Error;
using utils::fail;
namespace log = utils::log;

namespace {

constexpr std::string_view kScope = "wasm";
constexpr std::string_view kPublishScope = "default";
constexpr std::string_view kTopic = "default";

bool isHostImport(std::string_view name) {
  return name == "host_respond" || name == "host_request" || name == "host_log" ||
         name == "host_sse_publish";
}

// Budgeted as every line a request can cause; the trap's message is the
// runtime's own text.
void logTrap(const host::HostContext& ctx, const capi::Trap& trap) {
  host::logLine(ctx, runtime::kRuntimeScope, log::Level::error, "trap",
                "code unexpectedly trapped: %s",
                trap.message.c_str());
}

// The failure of a call that ended with `trap`.
Error trapError(const capi::Trap& trap) {
  switch (trap.kind) {
    case capi::TrapKind::timeout:
      return Error::Timeout;
    case capi::TrapKind::interrupted:
      return Error::Canceled;
    case capi::TrapKind::trap:
      break;
  }
  return Error::Trap;
}

// Calls `init` when the module exports it: no parameters, one i32 result.
utils::Result<void> runInit(PooledInstance& inst, const capi::Module& module,
                            const std::vector<capi::Extern>& exports, capi::Deadline deadline) {
  for (size_t i = 0; i < exports.size(); ++i) {
    if (module.exports()[i].name != "init") continue;
    auto fn = exports[i].asFunc();
    if (!fn) return {};
    if (fn->paramArity() != 0 || fn->resultArity() != 1) return fail(Error::WasmInitFailed);
    host::ContextBinding bound(inst.context);
    std::vector<capi::Val> results;
    if (auto trap = fn->call({}, results, deadline)) {
      logTrap(inst.context, *trap);
      return fail(Error::WasmInitFailed);
    }
    if (results.size() != 1 || results[0].kind != capi::ValKind::i32) {
      return fail(Error::WasmInitFailed);
    }
    return {};
  }
  return {};
}

}  // namespace

utils::Result<std::unique_ptr<PooledInstance>> PooledInstance::init(runtime::WasmRuntime& rt) {
  auto inst = std::make_unique<PooledInstance>();
  // Set first: the lines of the build (a trap in start-up code, the memory
  // line) count against the instance's budget too, as a trapping request
  // makes the pool build one.
  inst->context.lines = &rt.lines();
  inst->context.line_key = "instance " + std::to_string(rt.nextInstanceId());
  inst->store = capi::Store::create(rt.wasmEngine());
  if (!inst->store) return fail(Error::StoreInit);
  capi::Store& store = *inst->store;
  const capi::Func funcs[] = {host::createHostRespondFunc(store), host::createHostRequestFunc(store),
                              host::createHostLogFunc(store),
                              host::createHostSsePublishFunc(store)};
  for (const capi::Func& f : funcs) {
    if (!f.valid()) return fail(Error::FuncInit);
  }
  const capi::Module& module = rt.module();
  // Imports are matched by item name alone. Any other import, or more than
  // four matches, leaves the list short and instantiation fails.
  std::vector<capi::Func> imports;
  for (const capi::ImportType& imp : module.imports()) {
    if (imports.size() == 4 || !isHostImport(imp.name)) continue;
    if (imp.name == "host_respond") imports.push_back(funcs[0]);
    if (imp.name == "host_request") imports.push_back(funcs[1]);
    if (imp.name == "host_log") imports.push_back(funcs[2]);
    if (imp.name == "host_sse_publish") imports.push_back(funcs[3]);
  }
  std::optional<capi::Trap> trap;
  inst->instance = capi::Instance::create(store, module, imports, &trap, rt.callDeadline());
  if (!inst->instance) {
    if (trap) logTrap(inst->context, *trap);
    return fail(Error::InstanceInit);
  }
  const std::vector<capi::Extern> exports = inst->instance->exports();
  for (size_t i = 0; i < exports.size(); ++i) {
    const std::string& name = module.exports()[i].name;
    if (name == "memory" && !inst->memory) inst->memory = exports[i].asMemory();
    if (name == "process" && !inst->process_fn) inst->process_fn = exports[i].asFunc();
  }
  if (!inst->memory) return fail(Error::MemoryExportNotFound);
  const uint32_t p0 = inst->memory->size();
  // A memory that cannot grow keeps its size, which the line below shows.
  (void)inst->memory->grow(runtime::kGrowPages);
  const uint32_t p1 = inst->memory->size();
  host::logLine(inst->context, kScope, log::Level::info, "memory",
                "WASM memory: %u \u2192 %u pages (%lluKB \u2192 %lluKB)", p0, p1,
                static_cast<unsigned long long>(p0) * 64,
                static_cast<unsigned long long>(p1) * 64);
  if (!inst->process_fn) return fail(Error::ProcessExportNotFound);
  inst->context.engine = &rt.dbEngine();
  inst->context.mode = &rt.modeGate();
  inst->context.limits = &rt.limitsGate();
  inst->context.event_bus = rt.eventBus();
  inst->context.answers = rt.answerBudget();
  inst->context.memory = inst->memory;
  ORV_TRY(runInit(*inst, module, exports, rt.callDeadline()));
  // No request takes what init may have answered: its room goes now.
  inst->context.dropResponse();
  return inst;
}

PooledInstance::~PooledInstance() {
  if (context.lines != nullptr) context.lines->forget(context.line_key);
}

utils::Result<host::Answer> PooledInstance::processRaw(std::string_view request,
                                                       capi::Deadline deadline) {
  context.memory = memory;
  host::ContextBinding bound(context);
  // The response and the pending event belong to this request alone; a
  // response not taken below goes on every exit, with its room.
  context.dropResponse();
  struct DropResponse {
    host::HostContext& ctx;
    ~DropResponse() { ctx.dropResponse(); }
  } drop{context};
  context.pending_sse_event.reset();
  context.pending_sse_data.reset();

  const uint64_t need = static_cast<uint64_t>(runtime::kRequestAddress) + request.size();
  if (need > memory->dataSize()) return fail(Error::WasmMemoryTooSmall);
  std::memcpy(memory->data() + runtime::kRequestAddress, request.data(), request.size());
  const size_t s0 = memory->dataSize();

  auto callFailed = [this](Error e) {
    const std::string kind = std::string("call ") + log::errorText(e);
    host::logLine(context, kScope, log::Level::error, kind, "process_fn.call failed: %s",
                  std::string(utils::errorName(e)).c_str());
    return fail(e);
  };
  if (process_fn->resultArity() != 1) return callFailed(Error::InvalidResultCount);
  if (process_fn->paramArity() != 2) return callFailed(Error::InvalidParamCount);
  const std::vector<capi::Val> args = {capi::Val::i32(static_cast<int32_t>(runtime::kRequestAddress)),
                            capi::Val::i32(static_cast<int32_t>(request.size()))};
  std::vector<capi::Val> results;
  if (auto trap = process_fn->call(args, results, deadline)) {
    logTrap(context, *trap);
    return callFailed(trapError(*trap));
  }
  if (results.size() != 1 || results[0].kind != capi::ValKind::i32) {
    return callFailed(Error::InvalidResultType);
  }
  ++request_count;

  const size_t s1 = memory->dataSize();
  if (s1 != s0) {
    host::logLine(context, kScope, log::Level::warning, "memory grew",
                  "WASM memory grew: %zuKB \u2192 %zuKB (+%zuKB)", s0 / 1024, s1 / 1024,
                  (s1 - s0) / 1024);
  }
  const int32_t rc = results[0].asI32();
  if (rc != 0) {
    host::logLine(context, kScope, log::Level::error, "process result",
                  "WASM process returned %d", rc);
    return fail(Error::WasmProcessFailed);
  }

  if (context.pending_sse_event) {
    const std::string& name = *context.pending_sse_event;
    const std::string data = context.pending_sse_data.value_or("");
    const std::string shown = host::escapeLogText(name);
    if (context.event_bus != nullptr) {
      log::debug(kPublishScope, "sse-trace[wasm\u2192bus] event='%s' data_len=%zu", shown.c_str(),
                 data.size());
      auto id = context.event_bus->publish(kTopic, bramb::sse::SseEvent{name, data});
      if (id) {
        log::debug(kPublishScope, "sse-trace[wasm\u2192bus] event='%s' published id=%llu",
                   shown.c_str(), static_cast<unsigned long long>(*id));
      } else {
        host::logLine(context, kPublishScope, log::Level::warning, "publish",
                      "sse-trace[wasm\u2192bus] event='%s' publish FAILED: %s", shown.c_str(),
                      log::errorText(id.error()));
      }
    } else {
      host::logLine(context, kPublishScope, log::Level::warning, "publish",
                    "sse-trace[wasm\u2192bus] event='%s' NO bus attached - event dropped",
                    shown.c_str());
    }
    context.pending_sse_event.reset();
    context.pending_sse_data.reset();
  } else {
    // Most requests publish nothing: not worth more than a debug line.
    log::debug(kPublishScope,
               "sse-trace[flush-skip] WASM call returned but pending_sse_event is null");
  }

  if (context.response_refused) return fail(Error::AnswerRoomFull);
  if (context.response_buf.empty()) return fail(Error::EmptyResponse);
  return host::Answer{std::exchange(context.response_buf, std::string()),
                      std::move(context.response_room)};
}

InstancePool::InstancePool(runtime::WasmRuntime& rt, uint16_t min_size, uint16_t max_size,
                           bool autoscale)
    : rt_(rt), min_size_(min_size), max_size_(max_size), autoscale_(autoscale) {
  slots_.reserve(max_size);
  in_use_.reserve(max_size);
}

utils::Result<void> InstancePool::fill() {
  auto& m = rt_.dbEngine().metrics().wasm;
  for (uint16_t i = 0; i < min_size_; ++i) {
    auto inst = build();
    if (!inst) return fail(inst.error());
    std::lock_guard<std::mutex> lock(mu_);
    slots_.push_back(std::move(*inst));
    in_use_.push_back(false);
    m.pool_size.fetch_add(1);
  }
  m.min_instances = min_size_;
  m.max_instances = max_size_;
  return {};
}

size_t InstancePool::liveLocked() const {
  size_t n = 0;
  for (const auto& s : slots_) n += s != nullptr;
  return n;
}

size_t InstancePool::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return liveLocked();
}

utils::Result<std::unique_ptr<PooledInstance>> InstancePool::build() {
  if (rt_.interrupted()) return fail(Error::Canceled);
  return PooledInstance::init(rt_);
}

PooledInstance* InstancePool::placeLocked(std::unique_ptr<PooledInstance> inst, bool lend) {
  size_t pos = slots_.size();
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] == nullptr) {
      pos = i;
      break;
    }
  }
  if (pos == slots_.size()) {
    slots_.push_back(nullptr);
    in_use_.push_back(false);
  }
  slots_[pos] = std::move(inst);
  in_use_[pos] = lend;
  lent_ += lend;
  next_idx_ = 0;
  return slots_[pos].get();
}

utils::Result<PooledInstance*> InstancePool::acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (rt_.interrupted()) return fail(Error::Canceled);
    const size_t n = slots_.size();
    for (size_t i = 0; i < n; ++i) {
      const size_t pos = (next_idx_ + i) % n;
      if (slots_[pos] != nullptr && !in_use_[pos]) {
        in_use_[pos] = true;
        ++lent_;
        next_idx_ = (pos + 1) % n;
        return slots_[pos].get();
      }
    }
    // Autoscale grows to the maximum; without it growth only refills slots
    // that a failed rebuild emptied. The place is reserved before the build.
    const size_t cap = autoscale_ ? max_size_ : std::min(min_size_, max_size_);
    if (liveLocked() + building_ < cap) {
      ++building_;
      lock.unlock();
      auto inst = build();
      lock.lock();
      --building_;
      if (inst) {
        PooledInstance* p = placeLocked(std::move(*inst), true);
        rt_.dbEngine().metrics().wasm.pool_size.fetch_add(1);
        return p;
      }
      log::warn(kScope, "instance pool: building an instance failed: %s",
                log::errorText(inst.error()));
      // Others blocked on the reserved place may now grow or give up.
      available_.notify_all();
    }
    // Only a release can help now; with nothing lent and nothing being
    // built, none will ever come.
    if (lent_ == 0 && building_ == 0) return fail(Error::NoAvailableInstances);
    available_.wait(lock);
  }
}

void InstancePool::release(PooledInstance* inst, bool rebuild) {
  std::unique_ptr<PooledInstance> broken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].get() != inst) continue;
      in_use_[i] = false;
      --lent_;
      if (rebuild) {
        // Its place counts as being built, so growth does not take it.
        broken = std::move(slots_[i]);
        ++building_;
      }
      break;
    }
    if (broken == nullptr) {
      available_.notify_one();
      return;
    }
  }
  // The broken instance's memory goes before its successor takes any.
  broken.reset();
  // Once interrupted no call can run: the instance is only dropped.
  auto built = build();
  if (built) {
    rt_.dbEngine().metrics().wasm.total_instances_recycled.fetch_add(1);
  } else if (built.error() != Error::Canceled) {
    log::warn(kScope, "instance pool: rebuilding a trapped instance failed: %s",
              log::errorText(built.error()));
  }
  std::lock_guard<std::mutex> lock(mu_);
  --building_;
  if (built) {
    placeLocked(std::move(*built), false);
    available_.notify_one();
    return;
  }
  rt_.dbEngine().metrics().wasm.pool_size.fetch_sub(1);
  // Every waiter must look again: one may now grow, or give up.
  available_.notify_all();
}

void InstancePool::wakeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  available_.notify_all();
}

void InstancePool::attachEventBus(bramb::sse::EventBus* bus) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& s : slots_) {
    if (s != nullptr) s->context.event_bus = bus;
  }
}

}  // namespace wasm::pool
