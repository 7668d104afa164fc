#pragma once
// The interface between the server and its hosted WebAssembly module: the
// four host functions the module may import (host_respond, host_request,
// host_log, host_sse_publish) and the per-instance context through which
// they find the instance that called them.
//
// Every (pointer, length) the guest passes is checked against its memory
// before it is touched; no host function traps the guest or reads or writes
// outside it. host_request is a data-plane door no wider than a read-write
// user's: it refuses admin operations (Drop included), "sys" namespaces and
// user listings, and obeys the server's offline mode and its request limits
// (message size, batch size) as the wire does.
//
// Thread-safety: an instance, with its context, is used by one thread at a
// time; the context is found through a thread-local binding set only while
// that thread runs guest code.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "db/src/wasm/capi.h"
#include "lib/bramb/body_budget.h"
#include "lib/bramb/sse/event_bus.h"
#include "lib/utils/line_budget.h"
#include "lib/utils/log.h"

namespace engine::engine {
class Engine;
}

namespace wasm::host {

// Tells the host whether the server is offline (the wire server keeps the
// mode). Until a probe is set, the server counts as online.
class ModeGate {
 public:
  void set(std::function<bool()> offline) {
    std::unique_lock lock(mu_);
    offline_ = std::move(offline);
  }
  bool offline() const {
    std::shared_lock lock(mu_);
    return offline_ && offline_();
  }

 private:
  mutable std::shared_mutex mu_;
  std::function<bool()> offline_;
};

// The wire's request limits, which host requests obey as well.
struct RequestLimits {
  uint32_t max_batch_size = 0;    // values of one BatchInsert
  uint64_t max_message_size = 0;  // bytes of one packet
};

// Tells the host the server's current limits: the probe's answer once one
// is set (the wire server keeps them, and they may change), else the
// default.
class LimitsGate {
 public:
  void setDefault(RequestLimits limits) {
    std::unique_lock lock(mu_);
    default_ = limits;
  }
  void set(std::function<RequestLimits()> probe) {
    std::unique_lock lock(mu_);
    probe_ = std::move(probe);
  }
  RequestLimits get() const {
    std::shared_lock lock(mu_);
    return probe_ ? probe_() : default_;
  }

 private:
  mutable std::shared_mutex mu_;
  RequestLimits default_;
  std::function<RequestLimits()> probe_;
};

// The budget of the module's answers held at once, from host_respond until
// the front has written them: an answer that finds no room is not taken,
// and its client is told to come back later. As for request bodies, an
// answer of at most body_budget::kSmallBody bytes always gets room, and
// one larger than the whole budget only while nothing else is held.
using AnswerBudget = bramb::body_budget::BodyBudget;

// Room held in an AnswerBudget, given back when the holder goes. The
// budget lives as long as any room of it.
class AnswerRoom {
 public:
  AnswerRoom() = default;
  // `bytes` of `budget` taken at once (never waiting); nullopt when there
  // is no room.
  static std::optional<AnswerRoom> take(std::shared_ptr<AnswerBudget> budget, uint64_t bytes);
  AnswerRoom(AnswerRoom&& other) noexcept { *this = std::move(other); }
  AnswerRoom& operator=(AnswerRoom&& other) noexcept;
  ~AnswerRoom() { giveBack(); }

  uint64_t bytes() const { return bytes_; }

 private:
  void giveBack();
  std::shared_ptr<AnswerBudget> budget_;
  uint64_t bytes_ = 0;
};

// A module's answer and the room it holds.
struct Answer {
  std::string bytes;
  AnswerRoom room;
};

struct HostContext {
  engine::engine::Engine* engine = nullptr;
  const ModeGate* mode = nullptr;
  const LimitsGate* limits = nullptr;
  // Set before init and before every process call.
  std::optional<capi::Memory> memory;
  // The current request's response, replaced by every host_respond, and
  // its room in `answers` (none without a budget).
  std::string response_buf;
  AnswerRoom response_room;
  // The last host_respond found no room for its bytes (response_buf is
  // then empty).
  bool response_refused = false;
  std::shared_ptr<AnswerBudget> answers;
  bramb::sse::EventBus* event_bus = nullptr;
  // The event waiting to be published after process returns.
  std::optional<std::string> pending_sse_event;
  std::optional<std::string> pending_sse_data;
  // The runtime's budget of the lines that requests cause, and this
  // instance's key in it (see logLine); none for a context made by hand.
  utils::line_budget::LineBudget* lines = nullptr;
  std::string line_key;

  // Drops the response, giving back its room.
  void dropResponse();

  // Binds this context to the calling thread; unbind() clears the binding.
  void bind();
  static void unbind();
};

// The context bound to the calling thread, or nullptr.
HostContext* activeContext();

// Binds a context for the life of the guard.
class ContextBinding {
 public:
  explicit ContextBinding(HostContext& ctx) { ctx.bind(); }
  ~ContextBinding() { HostContext::unbind(); }
  ContextBinding(const ContextBinding&) = delete;
  ContextBinding& operator=(const ContextBinding&) = delete;
};

// host_request's negative results.
inline constexpr int32_t kBadRequest = -1;
inline constexpr int32_t kRefused = -2;
inline constexpr int32_t kReplyTooLarge = -4;

// Each creates, in `store`, the host function of its name; an invalid
// handle when it cannot be created.
capi::Func createHostRespondFunc(capi::Store& store);
capi::Func createHostRequestFunc(capi::Store& store);
capi::Func createHostLogFunc(capi::Store& store);
capi::Func createHostSsePublishFunc(capi::Store& store);

// Logs one line that a request can make the instance of `ctx` write at
// will (a refused host call, a trap): through the runtime's budget of such
// lines, per instance and in all, the first line of each `kind` (a fixed
// text naming the sort of fault) in a window written whatever the budget.
// A context without a budget logs the line as it is.
// The line goes out under `scope`.
void logLine(const HostContext& ctx, std::string_view scope, utils::log::Level level,
             std::string_view kind, const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// `text` with CR, LF and every other control byte written as an escape
// ("\r", "\n", "\xHH"), so guest text cannot forge log lines.
std::string escapeLogText(std::string_view text);

}  // namespace wasm::host
