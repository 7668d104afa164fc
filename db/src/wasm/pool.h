#pragma once
// The pool of ready instances of the hosted module. Every HTTP request
// borrows one instance for its whole run and gives it back; instances keep
// their module state (globals, memory) from one request to the next.
//
// Lending is a circular scan starting after the last lent position. When
// every instance is lent, a request waits for a release, or (with autoscale,
// below the maximum) builds a further instance. Growth reserves its place
// under the lock, so the pool never passes its maximum. A request never
// waits for a release that cannot come: when nothing is lent and nothing can
// be built it fails with NoAvailableInstances.
//
// An instance whose process call trapped or was stopped (past its time
// budget) may have half-updated memory: it is rebuilt (running init again)
// before it is lent again; a failed rebuild leaves its slot empty for
// growth to fill. Rebuilds count as recycled. Once the runtime is
// interrupted (shutdown), acquire fails with Canceled and nothing is
// rebuilt.
//
// Memory: the broken instance goes before its successor is built, so
// instances present and being built are never more than max_size, however
// many requests trap at once; with the one instance of the engine that may
// hold its memory's start twice for a moment (see capi::Instance::create),
// they never hold more than max_size + 1 instances' caps.
//
// Thread-safety: acquire and release from any thread; a lent instance
// belongs to its borrower alone.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/wasm/capi.h"
#include "db/src/wasm/host.h"
#include "lib/utils/error.h"

namespace wasm::runtime {
class WasmRuntime;
}

namespace wasm::pool {

struct PooledInstance {
  std::unique_ptr<capi::Store> store;
  std::unique_ptr<capi::Instance> instance;
  std::optional<capi::Memory> memory;
  std::optional<capi::Func> process_fn;
  host::HostContext context;
  // process calls that returned normally.
  uint32_t request_count = 0;

  PooledInstance() = default;
  // Its key in the runtime's line budget goes with it.
  ~PooledInstance();
  PooledInstance(const PooledInstance&) = delete;
  PooledInstance& operator=(const PooledInstance&) = delete;

  // Builds a ready instance: store, host functions, instantiation, memory
  // grown by 64 pages, the "process" export, and "init" when exported.
  static utils::Result<std::unique_ptr<PooledInstance>> init(runtime::WasmRuntime& rt);

  // Runs one raw HTTP request: copies it to guest address 65,536, calls
  // process (stopped at `deadline`: Timeout; on interrupt: Canceled),
  // publishes the pending event and returns the response bytes with their
  // room (AnswerRoomFull when the module's last answer found none).
  [[nodiscard]] utils::Result<host::Answer> processRaw(std::string_view request,
                                                       capi::Deadline deadline);
};

class InstancePool {
 public:
  InstancePool(runtime::WasmRuntime& rt, uint16_t min_size, uint16_t max_size, bool autoscale);

  // Builds min_size instances; the first failure is returned.
  [[nodiscard]] utils::Result<void> fill();

  // An instance lent to the caller; may wait for one. Fails with
  // NoAvailableInstances when none can come, Canceled once the runtime is
  // interrupted.
  [[nodiscard]] utils::Result<PooledInstance*> acquire();
  // Gives the instance back; `rebuild` (after a trap) replaces it first.
  void release(PooledInstance* inst, bool rebuild = false);

  // Wakes every waiting acquire, to look at the runtime's interrupt.
  void wakeAll();

  // Instances present now.
  size_t size();
  void attachEventBus(bramb::sse::EventBus* bus);

 private:
  // Builds one instance; Canceled once the runtime is interrupted.
  utils::Result<std::unique_ptr<PooledInstance>> build();
  // Places a newly built instance into an empty slot or appends it, lent
  // to the caller or free for the next acquire.
  PooledInstance* placeLocked(std::unique_ptr<PooledInstance> inst, bool lend);
  size_t liveLocked() const;

  runtime::WasmRuntime& rt_;
  std::mutex mu_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<PooledInstance>> slots_;
  std::vector<bool> in_use_;
  size_t next_idx_ = 0;
  size_t lent_ = 0;
  // Instances being built: new ones and rebuilt ones, whose slots are
  // empty meanwhile.
  size_t building_ = 0;
  const uint16_t min_size_;
  const uint16_t max_size_;
  const bool autoscale_;
};

}  // namespace wasm::pool
