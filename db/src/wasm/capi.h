#pragma once
// The server's WebAssembly runtime library: a thin layer in the shape of the
// standard WebAssembly C API (engine, stores, modules with their import and
// export types, host functions, instances, exports, memories, calls and
// traps) over the interpreter of the wabt toolkit. Objects are RAII handles;
// a null handle is a failure, as in the C API.
//
// A module is decoded and validated once; every instance gets a store of its
// own, in which the module's description is instantiated.
//
// This header is also compiled as C++17: the interpreter's headers build
// only in that mode, so the layer's own source is compiled with it.
//
// Calls into the guest run under limits the layer adds: a deadline per call
// (a guest that loops is stopped, not waited for), the engine's interrupt
// (shutdown stops every guest at once), and a cap on the bytes an instance's
// memory and tables may take together (growth past it fails inside the
// guest: memory.grow and table.grow return -1). Growth never copies: an
// instance gets the address space of its memory's and tables' maximum when
// it is made (when the system gives it), so a growing instance holds no
// more than its cap.
//
// Thread-safety: an engine and a compiled module may be shared by all
// threads; a store and everything living in it belong to one thread at a
// time. Host callbacks run on the thread that called into the guest.
// Engine::interrupt may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wasm::capi {

// Value kinds; every value this server exchanges is i32.
enum class ValKind : uint8_t { i32 = 0, i64 = 1, f32 = 2, f64 = 3, other = 255 };

struct Val {
  ValKind kind = ValKind::i32;
  uint64_t bits = 0;

  static Val i32(int32_t v) { return Val{ValKind::i32, static_cast<uint32_t>(v)}; }
  int32_t asI32() const { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }
};

// Why a call into the guest ended early.
enum class TrapKind : uint8_t {
  trap,         // the guest trapped (or a host function trapped it)
  timeout,      // the call's deadline passed
  interrupted,  // the engine was interrupted
};

// A trap: the guest stopped with this message.
struct Trap {
  std::string message;
  TrapKind kind = TrapKind::trap;
};

// When a call into the guest is stopped; the default never comes.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

enum class ExternKind : uint8_t { func, global, table, memory, tag };

struct ImportType {
  std::string module;
  std::string name;
  ExternKind kind;
};

struct ExportType {
  std::string name;
  ExternKind kind;
};

struct FuncType {
  std::vector<ValKind> params;
  std::vector<ValKind> results;
};

class Engine;
class Store;
class Module;
class Func;
class Memory;
class Instance;

class Engine {
 public:
  // One per process.
  static std::unique_ptr<Engine> create();

  // Stops every call running in a store of this engine within a few
  // thousand guest instructions (it ends with an interrupted trap), and
  // every later call before it starts. There is no way back: it is for
  // shutdown.
  void interrupt() { interrupted_.store(true, std::memory_order_relaxed); }
  // Relaxed: the flag guards no other data; a call that misses the store
  // sees it at its next check.
  bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }

 private:
  friend class Instance;
  std::atomic<bool> interrupted_{false};
  // Held while an instance being made copies its memory's start into the
  // room of its maximum (see Instance::create): instances are made side by
  // side, but only one at a time holds its start twice.
  std::mutex room_mu_;
};

class Store {
 public:
  static std::unique_ptr<Store> create(Engine& engine);
  ~Store();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Module {
 public:
  // Decodes and validates the binary; nullptr when it is not a valid module.
  static std::unique_ptr<Module> compile(Store& store, const std::vector<uint8_t>& bytes);
  ~Module();

  // Caps what the memory and the tables of each instance made from now on
  // may take together at `max_bytes` (at most 4 GiB), a table element
  // counting kTableElementBytes. The tables get a fixed room: at most
  // kMaxTables of them, holding kMaxTableElements in all and no more than
  // 1/kTableShare of the cap; a table that may grow (it declares no
  // maximum, or one above its start) gets an equal share of what their
  // starts leave of that room. The memory may grow to the cap less the
  // room the tables may take. A lower maximum the module declares stays.
  // Returns why the module does not fit (its memory or its tables start
  // above their room, or it has too many tables), changing nothing, or
  // nullopt.
  std::optional<std::string> capGrowth(uint64_t max_bytes);
  static constexpr uint32_t kMaxTables = 100;
  static constexpr uint32_t kMaxTableElements = 1u << 20;
  static constexpr uint32_t kTableShare = 8;
  // What the interpreter keeps for one element (a reference).
  static constexpr uint32_t kTableElementBytes = 8;
  static constexpr uint64_t kPageBytes = 65536;

  // Declaration order.
  const std::vector<ImportType>& imports() const { return imports_; }
  // The order of an instance's exports.
  const std::vector<ExportType>& exports() const { return exports_; }

  struct Desc;
  const Desc& desc() const { return *desc_; }

 private:
  friend class Instance;
  Module() = default;
  std::unique_ptr<Desc> desc_;
  // The start function (an index into the function space), which
  // Instance::create runs itself, under its deadline.
  std::optional<uint32_t> start_;
  std::vector<ImportType> imports_;
  std::vector<ExportType> exports_;
};

// A host callback gets the arguments and a result vector sized to the
// declared results; returning a trap aborts the guest.
using HostCallback =
    std::function<std::optional<Trap>(const std::vector<Val>& args, std::vector<Val>& results)>;

// A handle to a function living in a store (host or guest).
class Func {
 public:
  Func() = default;
  // A host function in `store`; an invalid handle when the type holds a kind
  // other than the four numeric ones.
  static Func host(Store& store, const FuncType& type, HostCallback cb);

  bool valid() const { return store_ != nullptr; }
  size_t paramArity() const;
  size_t resultArity() const;
  // Calls the function; results get one value per declared result. Returns
  // the trap when the guest trapped, ran past `deadline` (kind timeout) or
  // the engine was interrupted (kind interrupted); the guest's memory may
  // then be half-updated.
  std::optional<Trap> call(const std::vector<Val>& args, std::vector<Val>& results,
                           Deadline deadline = kNoDeadline);

 private:
  friend class Instance;
  friend class Extern;
  Func(Store* store, uint64_t ref) : store_(store), ref_(ref) {}
  Store* store_ = nullptr;
  uint64_t ref_ = 0;
};

// A handle to a linear memory living in a store. data() stays valid until
// the next growth.
class Memory {
 public:
  uint32_t size() const;  // pages of 65,536 bytes
  bool grow(uint32_t delta_pages);
  uint8_t* data();
  size_t dataSize() const;

 private:
  friend class Instance;
  friend class Extern;
  Memory(Store* store, uint64_t ref) : store_(store), ref_(ref) {}
  Store* store_ = nullptr;
  uint64_t ref_ = 0;
};

// An export of an instance; asFunc/asMemory answer nullopt for other kinds.
class Extern {
 public:
  ExternKind kind() const { return kind_; }
  std::optional<Func> asFunc() const;
  std::optional<Memory> asMemory() const;

 private:
  friend class Instance;
  Extern(Store* store, uint64_t ref, ExternKind kind) : store_(store), ref_(ref), kind_(kind) {}
  Store* store_;
  uint64_t ref_;
  ExternKind kind_;
};

class Instance {
 public:
  // Instantiates `module` in `store` with one import per declared import,
  // in declaration order. nullptr on failure; `trap` (when given) receives a
  // trap raised while instantiating (by the start function, which runs
  // under `deadline`). The memory's start is copied once into the room of
  // its maximum, before the start function runs: for a moment the instance
  // holds its start twice, one instance of the engine at a time.
  static std::unique_ptr<Instance> create(Store& store, const Module& module,
                                          const std::vector<Func>& imports,
                                          std::optional<Trap>* trap,
                                          Deadline deadline = kNoDeadline);
  ~Instance();

  // The exports, matched by position with the module's export types.
  std::vector<Extern> exports() const;

 private:
  explicit Instance(std::vector<Extern> exports) : exports_(std::move(exports)) {}
  std::vector<Extern> exports_;
};

}  // namespace wasm::capi
