#include "db/src/wasm/capi.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include <wabt/binary-reader.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

namespace wasm::capi {

namespace wi = wabt::interp;

struct Store::Impl {
  Engine* engine = nullptr;
  wi::Store store;
  // Reused for every call; replaced after a trap, which may leave frames on it.
  std::unique_ptr<wi::Thread> thread;
  // Host functions and instances made here stay alive as long as the store.
  std::vector<wi::Object::Ptr> keep;
};

struct Module::Desc {
  wi::ModuleDesc desc;
};

namespace {

// Guest instructions run between two looks at the deadline and the
// engine's interrupt: the interpreter's own slice, so a look costs next to
// nothing while a stopped guest ends within microseconds.
constexpr int kSliceSteps = 1000;

// The interpreter runs a call to its end in one go. To stop a guest that
// runs too long, a call is driven here a slice at a time with the same
// private steps the interpreter's own call takes (push the arguments, push
// the frame, run, pop the results). Access is not checked in an explicit
// instantiation, which is how the pointers to those members are taken.
template <typename Tag, typename Tag::type M>
struct Reach {
  friend typename Tag::type get(Tag) { return M; }
};
struct PushValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
  friend type get(PushValuesTag);
};
struct PushCallTag {
  using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
  friend type get(PushCallTag);
};
struct PopValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
  friend type get(PopValuesTag);
};
template struct Reach<PushValuesTag, &wi::Thread::PushValues>;
template struct Reach<PushCallTag, &wi::Thread::PushCall>;
template struct Reach<PopValuesTag, &wi::Thread::PopValues>;

// The bytes of a memory and the elements of a table: growing either is a
// vector's resize, which copies into a new buffer while the old one is
// held unless the room is there already (see reserveGrowth).
struct MemoryDataTag {
  using type = wi::Buffer wi::Memory::*;
  friend type get(MemoryDataTag);
};
struct TableElementsTag {
  using type = wi::RefVec wi::Table::*;
  friend type get(TableElementsTag);
};
template struct Reach<MemoryDataTag, &wi::Memory::data_>;
template struct Reach<TableElementsTag, &wi::Table::elements_>;

// Gives every memory and table of `inst` the room of its maximum at once,
// so that growth never copies: a memory growing near its cap would
// otherwise hold its old and its new bytes together, twice what the cap
// allows. The room is address space only; pages become resident as the
// guest grows into them. Reserving copies what the instance starts with,
// once (the caller lets one instance at a time do it). A room the system
// will not give (a cap beyond its memory) is left out: that memory or
// table grows as the interpreter grows it.
void reserveGrowth(wi::Store& store, const wi::Instance& inst) {
  auto reserve = [](auto& vec, uint64_t n) {
    try {
      vec.reserve(n);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  };
  for (wi::Ref ref : inst.memories()) {
    auto mem = store.UnsafeGet<wi::Memory>(ref);
    const wabt::Limits& l = mem->type().limits;
    if (l.has_max) reserve((*mem).*get(MemoryDataTag{}), l.max * Module::kPageBytes);
  }
  for (wi::Ref ref : inst.tables()) {
    auto table = store.UnsafeGet<wi::Table>(ref);
    const wabt::Limits& l = table->type().limits;
    if (l.has_max) reserve((*table).*get(TableElementsTag{}), l.max);
  }
}

// Runs `f` on `thread` until it returns, traps, passes `deadline` or
// `engine` is interrupted. On any outcome but success the thread is left
// with frames on it and must be replaced.
std::optional<Trap> runSliced(Engine& engine, wi::Thread& thread, const wi::DefinedFunc& f,
                              const wi::Values& params, wi::Values& out, Deadline deadline) {
  const wi::FuncType& ft = f.type();
  (thread.*get(PushValuesTag{}))(ft.params, params);
  wi::Trap::Ptr trap;
  wi::RunResult r = (thread.*get(PushCallTag{}))(f, &trap);
  while (r == wi::RunResult::Ok) {
    if (engine.interrupted()) {
      return Trap{"interrupted: the server is stopping", TrapKind::interrupted};
    }
    if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
      return Trap{"stopped: ran past its time budget", TrapKind::timeout};
    }
    r = thread.Run(kSliceSteps, &trap);
  }
  if (r == wi::RunResult::Trap) return Trap{trap ? trap->message() : std::string("trap")};
  if (r == wi::RunResult::Exception) return Trap{"uncaught exception"};
  (thread.*get(PopValuesTag{}))(ft.results, &out);
  return std::nullopt;
}

ValKind kindOf(wabt::Type t) {
  switch (t) {
    case wabt::Type::I32:
      return ValKind::i32;
    case wabt::Type::I64:
      return ValKind::i64;
    case wabt::Type::F32:
      return ValKind::f32;
    case wabt::Type::F64:
      return ValKind::f64;
    default:
      return ValKind::other;
  }
}

std::optional<wabt::Type> typeOf(ValKind k) {
  switch (k) {
    case ValKind::i32:
      return wabt::Type::I32;
    case ValKind::i64:
      return wabt::Type::I64;
    case ValKind::f32:
      return wabt::Type::F32;
    case ValKind::f64:
      return wabt::Type::F64;
    default:
      return std::nullopt;
  }
}

ExternKind externKindOf(wabt::ExternalKind k) {
  switch (k) {
    case wabt::ExternalKind::Func:
      return ExternKind::func;
    case wabt::ExternalKind::Table:
      return ExternKind::table;
    case wabt::ExternalKind::Memory:
      return ExternKind::memory;
    case wabt::ExternalKind::Global:
      return ExternKind::global;
    default:
      return ExternKind::tag;
  }
}

Val toVal(const wi::Value& v, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32:
      return Val{ValKind::i32, v.Get<uint32_t>()};
    case wabt::Type::I64:
      return Val{ValKind::i64, v.Get<uint64_t>()};
    case wabt::Type::F32: {
      float f = v.Get<float>();
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof(bits));
      return Val{ValKind::f32, bits};
    }
    case wabt::Type::F64: {
      double d = v.Get<double>();
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof(bits));
      return Val{ValKind::f64, bits};
    }
    default:
      return Val{ValKind::other, 0};
  }
}

wi::Value fromVal(const Val& v, wabt::Type t) {
  switch (t) {
    case wabt::Type::I64:
      return wi::Value::Make(static_cast<uint64_t>(v.bits));
    case wabt::Type::F32: {
      float f;
      uint32_t bits = static_cast<uint32_t>(v.bits);
      std::memcpy(&f, &bits, sizeof(f));
      return wi::Value::Make(f);
    }
    case wabt::Type::F64: {
      double d;
      std::memcpy(&d, &v.bits, sizeof(d));
      return wi::Value::Make(d);
    }
    default:
      return wi::Value::Make(static_cast<uint32_t>(v.bits));
  }
}

}  // namespace

std::unique_ptr<Engine> Engine::create() { return std::make_unique<Engine>(); }

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

std::unique_ptr<Store> Store::create(Engine& engine) {
  auto impl = std::make_unique<Impl>();
  impl->engine = &engine;
  impl->thread = std::make_unique<wi::Thread>(impl->store);
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Module::~Module() = default;

std::unique_ptr<Module> Module::compile(Store& store, const std::vector<uint8_t>& bytes) {
  auto desc = std::make_unique<Desc>();
  wabt::Errors errors;
  wabt::ReadBinaryOptions options;
  options.features = store.impl().store.features();
  options.read_debug_names = false;
  options.stop_on_first_error = true;
  options.fail_on_custom_section_error = false;
  if (wabt::Failed(wi::ReadBinaryInterp("module", bytes.data(), bytes.size(), options, &errors,
                                        &desc->desc))) {
    return nullptr;
  }
  std::unique_ptr<Module> m(new Module());
  // Instantiation would run the start function to its end: it is taken out
  // and run by Instance::create, under a deadline.
  if (!desc->desc.starts.empty()) m->start_ = desc->desc.starts.front().func_index;
  desc->desc.starts.clear();
  for (const wi::ImportDesc& i : desc->desc.imports) {
    m->imports_.push_back(
        ImportType{i.type.module, i.type.name, externKindOf(i.type.type->kind)});
  }
  for (const wi::ExportDesc& e : desc->desc.exports) {
    m->exports_.push_back(ExportType{e.type.name, externKindOf(e.type.type->kind)});
  }
  m->desc_ = std::move(desc);
  return m;
}

std::optional<std::string> Module::capGrowth(uint64_t max_bytes) {
  std::vector<wi::MemoryDesc>& memories = desc_->desc.memories;
  std::vector<wi::TableDesc>& tables = desc_->desc.tables;
  max_bytes = std::min(max_bytes, uint64_t{65536} * kPageBytes);
  if (tables.size() > kMaxTables) {
    return "it declares " + std::to_string(tables.size()) + " tables (at most " +
           std::to_string(kMaxTables) + ")";
  }
  uint64_t memory_start = 0;
  for (const wi::MemoryDesc& m : memories) memory_start += m.type.limits.initial * kPageBytes;
  if (memory_start > max_bytes) {
    return "its memory starts at " + std::to_string(memory_start) + " bytes";
  }
  const uint64_t room = std::min({uint64_t{kMaxTableElements},
                                  max_bytes / kTableShare / kTableElementBytes,
                                  (max_bytes - memory_start) / kTableElementBytes});
  uint64_t tables_start = 0;
  size_t growable = 0;
  for (const wi::TableDesc& t : tables) {
    const wabt::Limits& l = t.type.limits;
    tables_start += l.initial;
    growable += !l.has_max || l.max > l.initial;
  }
  if (tables_start > room) {
    return "its tables start at " + std::to_string(tables_start) + " elements (room for " +
           std::to_string(room) + ")";
  }
  const uint64_t share = growable == 0 ? 0 : (room - tables_start) / growable;
  uint64_t tables_top = 0;
  for (wi::TableDesc& t : tables) {
    wabt::Limits& l = t.type.limits;
    const uint64_t top = l.has_max ? std::min(l.max, l.initial + share) : l.initial + share;
    l.max = top;
    l.has_max = true;
    tables_top += top;
  }
  // What the tables may take is kept from the memory; their room leaves it
  // at least its start.
  const uint64_t pages = (max_bytes - tables_top * kTableElementBytes) / kPageBytes;
  for (wi::MemoryDesc& m : memories) {
    wabt::Limits& l = m.type.limits;
    if (!l.has_max || l.max > pages) {
      l.max = pages;
      l.has_max = true;
    }
  }
  return std::nullopt;
}

Func Func::host(Store& store, const FuncType& type, HostCallback cb) {
  wi::ValueTypes params, results;
  for (ValKind k : type.params) {
    auto t = typeOf(k);
    if (!t) return Func(nullptr, 0);
    params.push_back(*t);
  }
  for (ValKind k : type.results) {
    auto t = typeOf(k);
    if (!t) return Func(nullptr, 0);
    results.push_back(*t);
  }
  wi::FuncType ft(params, results);
  auto f = wi::HostFunc::New(
      store.impl().store, ft,
      [cb = std::move(cb), params, results](wi::Thread& thread, const wi::Values& in,
                                            wi::Values& out, wi::Trap::Ptr* out_trap) {
        std::vector<Val> args;
        args.reserve(in.size());
        for (size_t i = 0; i < in.size() && i < params.size(); ++i) {
          args.push_back(toVal(in[i], params[i]));
        }
        std::vector<Val> res(results.size());
        for (size_t i = 0; i < res.size(); ++i) res[i].kind = kindOf(results[i]);
        if (auto trap = cb(args, res)) {
          *out_trap = wi::Trap::New(thread.store(), trap->message);
          return wabt::Result::Error;
        }
        out.resize(results.size());
        for (size_t i = 0; i < results.size(); ++i) out[i] = fromVal(res[i], results[i]);
        return wabt::Result::Ok;
      });
  if (!f) return Func(nullptr, 0);
  store.impl().keep.push_back(f);
  return Func(&store, f.ref().index);
}

size_t Func::paramArity() const {
  if (!valid()) return 0;
  return store_->impl().store.UnsafeGet<wi::Func>(wi::Ref(ref_))->type().params.size();
}

size_t Func::resultArity() const {
  if (!valid()) return 0;
  return store_->impl().store.UnsafeGet<wi::Func>(wi::Ref(ref_))->type().results.size();
}

std::optional<Trap> Func::call(const std::vector<Val>& args, std::vector<Val>& results,
                               Deadline deadline) {
  if (!valid()) return Trap{"invalid function"};
  Store::Impl& impl = store_->impl();
  auto f = impl.store.UnsafeGet<wi::Func>(wi::Ref(ref_));
  const wi::FuncType& ft = f->type();
  if (args.size() != ft.params.size()) return Trap{"argument count mismatch"};
  wi::Values params;
  params.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) params.push_back(fromVal(args[i], ft.params[i]));
  wi::Values out;
  if (impl.store.Is<wi::DefinedFunc>(wi::Ref(ref_))) {
    auto df = impl.store.UnsafeGet<wi::DefinedFunc>(wi::Ref(ref_));
    if (auto trap = runSliced(*impl.engine, *impl.thread, *df, params, out, deadline)) {
      impl.thread = std::make_unique<wi::Thread>(impl.store);
      return trap;
    }
  } else {
    // A host function runs no guest code: nothing to bound.
    wi::Trap::Ptr trap;
    if (wabt::Failed(f->Call(*impl.thread, params, out, &trap))) {
      impl.thread = std::make_unique<wi::Thread>(impl.store);
      return Trap{trap ? trap->message() : std::string("call failed")};
    }
  }
  results.clear();
  for (size_t i = 0; i < out.size() && i < ft.results.size(); ++i) {
    results.push_back(toVal(out[i], ft.results[i]));
  }
  return std::nullopt;
}

uint32_t Memory::size() const {
  return static_cast<uint32_t>(
      store_->impl().store.UnsafeGet<wi::Memory>(wi::Ref(ref_))->PageSize());
}

bool Memory::grow(uint32_t delta_pages) {
  return wabt::Succeeded(
      store_->impl().store.UnsafeGet<wi::Memory>(wi::Ref(ref_))->Grow(delta_pages));
}

uint8_t* Memory::data() {
  return store_->impl().store.UnsafeGet<wi::Memory>(wi::Ref(ref_))->UnsafeData();
}

size_t Memory::dataSize() const {
  return static_cast<size_t>(
      store_->impl().store.UnsafeGet<wi::Memory>(wi::Ref(ref_))->ByteSize());
}

std::optional<Func> Extern::asFunc() const {
  if (kind_ != ExternKind::func) return std::nullopt;
  return Func(store_, ref_);
}

std::optional<Memory> Extern::asMemory() const {
  if (kind_ != ExternKind::memory) return std::nullopt;
  return Memory(store_, ref_);
}

std::unique_ptr<Instance> Instance::create(Store& store, const Module& module,
                                           const std::vector<Func>& imports,
                                           std::optional<Trap>* trap, Deadline deadline) {
  // Every declared import needs its value; the interpreter does not check.
  if (imports.size() != module.imports().size()) return nullptr;
  Store::Impl& impl = store.impl();
  wi::RefVec refs;
  for (const Func& f : imports) {
    if (!f.valid() || f.store_ != &store) return nullptr;
    refs.push_back(wi::Ref(f.ref_));
  }
  auto m = wi::Module::New(impl.store, module.desc().desc);
  if (!m) return nullptr;
  impl.keep.push_back(m);
  wi::Trap::Ptr t;
  auto inst = wi::Instance::Instantiate(impl.store, m.ref(), refs, &t);
  if (!inst) {
    if (trap != nullptr && t) *trap = Trap{t->message()};
    return nullptr;
  }
  impl.keep.push_back(inst);
  {
    std::lock_guard<std::mutex> lock(impl.engine->room_mu_);
    reserveGrowth(impl.store, *inst);
  }
  if (module.start_) {
    const wi::RefVec& funcs = inst->funcs();
    if (*module.start_ >= funcs.size()) return nullptr;
    Func start(&store, funcs[*module.start_].index);
    std::vector<Val> none;
    if (auto t = start.call({}, none, deadline)) {
      if (trap != nullptr) *trap = std::move(t);
      return nullptr;
    }
  }
  std::vector<Extern> exports;
  const wi::RefVec& ex = inst->exports();
  for (size_t i = 0; i < ex.size() && i < module.exports().size(); ++i) {
    exports.push_back(Extern(&store, ex[i].index, module.exports()[i].kind));
  }
  // The store keeps the instance itself (impl.keep).
  return std::unique_ptr<Instance>(new Instance(std::move(exports)));
}

Instance::~Instance() = default;

std::vector<Extern> Instance::exports() const { return exports_; }

}  // namespace wasm::capi
