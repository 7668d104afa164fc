/*
 * Implements the functions a WebAssembly guest can call into the server: give an answer, run a
 * database request, write a log line and hand over a server-sent event. Each callback finds its
 * HostContext through a thread-local pointer, so bind() must run on the calling thread before the
 * guest is entered. Guest pointers are checked against the guest's memory before they are read or
 * written, and what outlives the call is copied into the context. No callback here traps the
 * guest: bad input is logged and ignored, or turned into a result code.
 */
#include "db/src/wasm/host.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "db/src/engine/dispatch.h"
#include "db/src/engine/engine.h"
#include "lib/proto/packet.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"

namespace wasm::host {

namespace op = proto::operation;
namespace log = utils::log;

namespace {

constexpr std::string_view kScope = "wasm";
// A reply frame starts with one status byte and a four-byte payload length, written at the end of
// runRequest.
constexpr size_t kFrameHeader = 5;

// Host callbacks run on the thread that called into the guest, so one pointer per thread is enough
// to tell concurrent guests apart.
thread_local HostContext* t_active = nullptr;

// The guest bytes [ptr, ptr + len) when they lie inside its memory.
std::optional<std::span<uint8_t>> guestRange(capi::Memory& memory, uint32_t ptr, uint32_t len) {
  // The sum is taken in 64 bits so it cannot wrap: ptr 0xFFFFFFF0 with len 0x20 ends at
  // 0x100000010 and is refused, where 32 bits would give 0x10 and pass. An empty range exactly at
  // the end of memory is accepted.
  const uint64_t end = static_cast<uint64_t>(ptr) + len;
  if (end > memory.dataSize()) return std::nullopt;
  return std::span<uint8_t>(memory.data() + ptr, len);
}

// The view shares the bytes it is given, so a caller that keeps the text past the host call has to
// copy it.
std::string_view asText(std::span<const uint8_t> s) {
  return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
}

// The context of a host call: bound, with its memory, and given arguments.
HostContext* callContext(const std::vector<capi::Val>& args, size_t want) {
  // The count check is what lets callbacks use arg() with indexes below `want`, since arg() checks
  // nothing itself.
  HostContext* ctx = t_active;
  if (ctx == nullptr || !ctx->memory || args.size() < want) return nullptr;
  return ctx;
}

// Goes back to unsigned because guest addresses use all 32 bits: an address of 0x80000000 is
// negative as an int32_t and becomes 2147483648 again here.
uint32_t arg(const std::vector<capi::Val>& args, size_t i) {
  return static_cast<uint32_t>(args[i].asI32());
}

void setResult(std::vector<capi::Val>& results, int32_t v) {
  if (!results.empty()) results[0] = capi::Val::i32(v);
}

// Why a data operation is refused to the module, or nullopt when it may
// run: only what a read-write user may do, never on "sys" namespaces, and
// never on the workbench's record stores, which are for admins (their
// names may be listed).
std::optional<std::string_view> refusal(const op::Operation& operation) {
  // The branches are chosen at compile time from the operation's type, and the specific types come
  // before the general store_ns test. An operation that matches no branch leaves `ns` empty and is
  // allowed. The reasons are string literals, so the returned view does not depend on the
  // operation's lifetime.
  return std::visit(
      [](const auto& p) -> std::optional<std::string_view> {
        using P = std::decay_t<decltype(p)>;
        std::optional<std::string_view> ns;
        // Set for List alone, which may name a record store but is still held to the "sys" rule.
        bool listing = false;
        if constexpr (std::is_same_v<P, op::Drop>) {
          return "Drop is an admin operation";
        } else if constexpr (std::is_same_v<P, op::List>) {
          if (p.doc_type == op::DocType::User) return "users are listed to admins only";
          ns = p.ns;
          listing = true;
        } else if constexpr (std::is_same_v<P, op::Create>) {
          if (p.doc_type != op::DocType::Store && p.doc_type != op::DocType::Index) {
            return "only stores and indexes may be created";
          }
          ns = p.ns;
        } else if constexpr (requires { p.store_ns; }) {
          // Catches the remaining operations that have a store_ns field, so a new operation type
          // with a differently named field would skip both namespace checks below.
          ns = p.store_ns;
        }
        // This is a prefix match, so "system" is refused as well as "sys".
        if (ns && ns->starts_with("sys")) return "namespace is reserved for system use";
        if (ns && !listing && op::isWorkbenchRecordStore(*ns)) {
          return "store holds the workbench's records: admins only";
        }
        return std::nullopt;
      },
      operation);
}

// While offline the wire serves only Authenticate, Logout and Flush.
bool allowedOffline(const op::Operation& operation) {
  return std::holds_alternative<op::Flush>(operation) ||
         std::holds_alternative<op::Authenticate>(operation) ||
         std::holds_alternative<op::Logout>(operation);
}

// Checks run in order: request range, size, decoding, permission, offline mode, batch limit. Then
// the operation is dispatched and its reply framed. Returns the frame's length in bytes, or one of
// the k codes, in which case nothing has been written to the guest's destination.
int32_t runRequest(HostContext& ctx, uint32_t req_ptr, uint32_t req_len, uint32_t dest_ptr,
                   uint32_t dest_cap) {
  auto req = guestRange(*ctx.memory, req_ptr, req_len);
  if (!req) {
    logLine(ctx, kScope, log::Level::error, "request range",
            "host_request: request bytes outside guest memory (ptr %u, len %u)", req_ptr,
            req_len);
    return kBadRequest;
  }
  // One copy serves the size check, the batch check and the reply cap, so a request is judged by a
  // single set of limits throughout. Without a limits source the first two checks are skipped and
  // the engine's configured message size caps the reply.
  const RequestLimits limits = ctx.limits != nullptr ? ctx.limits->get() : RequestLimits{};
  if (ctx.limits != nullptr && req_len > limits.max_message_size) {
    logLine(ctx, kScope, log::Level::error, "request size",
            "host_request: message too large: %u bytes (max %llu)", req_len,
            static_cast<unsigned long long>(limits.max_message_size));
    return kRefused;
  }
  // Decoded views point into guest memory, which cannot change or move
  // while the guest waits for this call.
  auto packet = proto::packet::Packet::deserialize(std::span<const uint8_t>(*req));
  if (!packet) {
    logLine(ctx, kScope, log::Level::error, "request decode",
            "host_request: deserialize failed: %s",
            std::string(utils::errorName(packet.error())).c_str());
    return kBadRequest;
  }
  if (auto why = refusal(packet->op)) {
    logLine(ctx, kScope, log::Level::warning, "request refused",
            "host_request: refused: %.*s",
            static_cast<int>(why->size()), why->data());
    return kRefused;
  }
  // A context without a mode counts as online.
  if (ctx.mode != nullptr && ctx.mode->offline() && !allowedOffline(packet->op)) {
    logLine(ctx, kScope, log::Level::error, "request offline",
            "host_request: dispatch failed: %s",
            std::string(utils::errorName(utils::Error::ServerOffline)).c_str());
    return kRefused;
  }
  // Refused as the wire refuses it: the module gets the same reply.
  auto refused = ctx.limits != nullptr
                     ? engine::dispatch::batchLimitRefusal(packet->op, limits.max_batch_size)
                     : std::nullopt;
  // A reply is built no further than the wire would take it.
  const uint64_t max_message_size = ctx.limits != nullptr
                                        ? limits.max_message_size
                                        : ctx.engine->config().limits.max_message_size;
  // A batch over the limit never reaches dispatch. Its refusal becomes an ordinary reply and is
  // framed below, so the guest reads a status and payload rather than kRefused.
  auto reply = refused ? utils::Result<engine::dispatch::Reply>(std::move(*refused))
                       : engine::dispatch::dispatch(*ctx.engine, packet->op, max_message_size);
  if (!reply && reply.error() == utils::Error::ReplyTooLarge) {
    logLine(ctx, kScope, log::Level::error, "reply size",
            "host_request: reply exceeds limits.max_message_size (%llu bytes)",
            static_cast<unsigned long long>(max_message_size));
    return kReplyTooLarge;
  }
  if (!reply) {
    // The error text is part of the kind, so different failures are logged under different kinds.
    const std::string kind = std::string("request ") + log::errorText(reply.error());
    logLine(ctx, kScope, log::Level::error, kind, "host_request: dispatch failed: %s",
            std::string(utils::errorName(reply.error())).c_str());
    return kRefused;
  }
  // The frame holds one status and one payload, so a batch reply has no form in it.
  if (reply->isBatch()) return kRefused;
  const std::string_view payload = reply->data() ? std::string_view(*reply->data()) : "";
  const uint64_t total = kFrameHeader + payload.size();
  // The INT32_MAX bound keeps the length representable in the int32_t result and makes the cast to
  // uint32_t below lossless. A 10-byte payload needs 15 bytes, so a dest_cap of 14 fails. Dispatch
  // has already succeeded here, so kReplyTooLarge does not mean that the operation had no effect.
  if (total > dest_cap || total > INT32_MAX) {
    logLine(ctx, kScope, log::Level::error, "reply size",
            "host_request: reply %llu bytes exceeds dest_cap %u",
            static_cast<unsigned long long>(total), dest_cap);
    return kReplyTooLarge;
  }
  // Only the bytes actually written must lie in guest memory, not the whole of dest_cap.
  auto dest = guestRange(*ctx.memory, dest_ptr, static_cast<uint32_t>(total));
  if (!dest) {
    logLine(ctx, kScope, log::Level::error, "reply range",
            "host_request: destination outside guest memory (ptr %u, len %llu)", dest_ptr,
            static_cast<unsigned long long>(total));
    return kReplyTooLarge;
  }
  uint8_t* out = dest->data();
  out[0] = static_cast<uint8_t>(reply->status());
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // The length goes out lowest byte first, whatever the host's byte order: 300 becomes 2C 01 00
  // 00.
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(n >> (8 * i));
  if (n > 0) std::memcpy(out + kFrameHeader, payload.data(), n);
  return static_cast<int32_t>(total);
}

capi::Func makeFunc(capi::Store& store, size_t params, bool result, capi::HostCallback cb) {
  capi::FuncType type;
  type.params.assign(params, capi::ValKind::i32);
  if (result) type.results.push_back(capi::ValKind::i32);
  return capi::Func::host(store, type, std::move(cb));
}

}  // namespace

// The bytes are charged before a room exists, so a failed reserve leaves nothing to give back.
// `budget` must not be null. The room shares ownership of it, which keeps the budget alive until
// the bytes are released.
std::optional<AnswerRoom> AnswerRoom::take(std::shared_ptr<AnswerBudget> budget, uint64_t bytes) {
  if (!budget->reserve(bytes, std::chrono::milliseconds(0))) return std::nullopt;
  AnswerRoom room;
  room.budget_ = std::move(budget);
  room.bytes_ = bytes;
  return room;
}

// Releases its own reservation before taking over the other's. Without the self-check, a self-move
// would give back the room still in use. The source ends with no budget and zero bytes, so it
// cannot release the same reservation again.
AnswerRoom& AnswerRoom::operator=(AnswerRoom&& other) noexcept {
  if (this != &other) {
    giveBack();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

// Clearing the budget makes a second call do nothing, so each reservation is released once.
void AnswerRoom::giveBack() {
  if (budget_ != nullptr) budget_->release(bytes_);
  budget_.reset();
  bytes_ = 0;
}

// Assigning an empty room releases the held one through the move assignment. The refused flag is
// cleared too, or a later answer that fits would still count as refused.
void HostContext::dropResponse() {
  response_buf = std::string();
  response_room = AnswerRoom();
  response_refused = false;
}

// The previous pointer is not saved: binding replaces it, and unbind() leaves null rather than an
// outer context. The context must stay alive while bound.
void HostContext::bind() { t_active = this; }
void HostContext::unbind() { t_active = nullptr; }
HostContext* activeContext() { return t_active; }

// With a line store on the context, the message is filed there under the context's key and `kind`;
// otherwise it goes straight to the log and `kind` is unused. Only one branch runs, as a va_list
// can be consumed only once.
void logLine(const HostContext& ctx, std::string_view scope, log::Level level,
             std::string_view kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (ctx.lines != nullptr) {
    ctx.lines->vlogKind(ctx.line_key, kind, utils::time::monotonicMillis(), level, scope, fmt, args);
  } else {
    log::vlogFn(level, scope, fmt, args);
  }
  va_end(args);
}

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  log::appendEscaped(out, text);
  return out;
}

// Takes (ptr, len) and stores those bytes as the answer. A bad range leaves an earlier answer in
// place, because the old one is dropped only after the range check. When the budget is full the
// earlier answer is already gone, and the context is left with an empty answer marked as refused.
capi::Func createHostRespondFunc(capi::Store& store) {
  return makeFunc(store, 2, false, [](const std::vector<capi::Val>& args, std::vector<capi::Val>&) {
    HostContext* ctx = callContext(args, 2);
    if (ctx == nullptr) return std::optional<capi::Trap>();
    auto bytes = guestRange(*ctx->memory, arg(args, 0), arg(args, 1));
    if (!bytes) {
      logLine(*ctx, kScope, log::Level::warning, "respond range",
              "host_respond: range outside guest memory (ptr %u, len %u), ignored", arg(args, 0),
              arg(args, 1));
      return std::optional<capi::Trap>();
    }
    // The earlier answer goes first, its room with it: a module answering
    // twice holds one answer.
    ctx->dropResponse();
    // Room is reserved before the bytes are copied, so the copy is covered by the budget from the
    // start. A context without a budget stores answers uncounted.
    if (ctx->answers != nullptr) {
      auto room = AnswerRoom::take(ctx->answers, bytes->size());
      if (!room) {
        ctx->response_refused = true;
        logLine(*ctx, kScope, log::Level::warning, "respond room",
                "host_respond: answers in flight at their limit, refusing one of %zu bytes",
                bytes->size());
        return std::optional<capi::Trap>();
      }
      ctx->response_room = std::move(*room);
    }
    ctx->response_buf.assign(asText(*bytes));
    return std::optional<capi::Trap>();
  });
}

// Takes (req_ptr, req_len, dest_ptr, dest_cap) and returns runRequest's value. The engine is
// checked here because runRequest uses it unchecked. The result is set on the early exit too,
// since results start at zero and the guest would read 0 otherwise.
capi::Func createHostRequestFunc(capi::Store& store) {
  return makeFunc(store, 4, true, [](const std::vector<capi::Val>& args, std::vector<capi::Val>& res) {
    HostContext* ctx = callContext(args, 4);
    if (ctx == nullptr || ctx->engine == nullptr) {
      setResult(res, kBadRequest);
      return std::optional<capi::Trap>();
    }
    setResult(res, runRequest(*ctx, arg(args, 0), arg(args, 1), arg(args, 2), arg(args, 3)));
    return std::optional<capi::Trap>();
  });
}

// Takes (level, ptr, len). These lines go directly to the log, not through the context's line
// store.
capi::Func createHostLogFunc(capi::Store& store) {
  return makeFunc(store, 3, false, [](const std::vector<capi::Val>& args, std::vector<capi::Val>&) {
    HostContext* ctx = callContext(args, 3);
    if (ctx == nullptr) return std::optional<capi::Trap>();
    auto bytes = guestRange(*ctx->memory, arg(args, 1), arg(args, 2));
    if (!bytes) {
      logLine(*ctx, kScope, log::Level::warning, "log range",
              "host_log: range outside guest memory (ptr %u, len %u), ignored", arg(args, 1),
              arg(args, 2));
      return std::optional<capi::Trap>();
    }
    const int32_t level = args[0].asI32();
    // Any level outside 0 to 2, negative ones included, is logged as an error.
    const log::Level lv = level == 0   ? log::Level::debug
                          : level == 1 ? log::Level::info
                          : level == 2 ? log::Level::warning
                                       : log::Level::error;
    // Tested before escaping, so a disabled level costs no copy of the text.
    if (!log::enabled(lv)) return std::optional<capi::Trap>();
    const std::string text = escapeLogText(asText(*bytes));
    // Guest text is passed as an argument, never as the format, so a percent sign in it is printed
    // as it is.
    log::logFn(lv, kScope, "%.*s", static_cast<int>(text.size()), text.data());
    return std::optional<capi::Trap>();
  });
}

// Takes (event_ptr, event_len, data_ptr, data_len). Nothing is published here: the event is left
// on the context, and the bus is tested only for presence. The checks are written out instead of
// using callContext so that each reason for a dropped event gets its own log line.
capi::Func createHostSsePublishFunc(capi::Store& store) {
  return makeFunc(store, 4, false, [](const std::vector<capi::Val>& args, std::vector<capi::Val>&) {
    log::debug(kScope, "sse-trace[host-cb] entered");
    HostContext* ctx = t_active;
    if (ctx == nullptr) {
      log::warn(kScope, "sse-trace[host-cb] NO active_context - event dropped");
      return std::optional<capi::Trap>();
    }
    if (!ctx->memory) {
      logLine(*ctx, kScope, log::Level::warning, "sse",
              "sse-trace[host-cb] NO memory - event dropped");
      return std::optional<capi::Trap>();
    }
    if (ctx->event_bus == nullptr) {
      logLine(*ctx, kScope, log::Level::warning, "sse",
              "sse-trace[host-cb] NO event_bus on context - event dropped (instance missed "
              "bus attach)");
      return std::optional<capi::Trap>();
    }
    if (args.size() < 4) {
      logLine(*ctx, kScope, log::Level::warning, "sse",
              "sse-trace[host-cb] NO args - event dropped");
      return std::optional<capi::Trap>();
    }
    const uint32_t event_len = arg(args, 1), data_len = arg(args, 3);
    log::debug(kScope, "sse-trace[host-cb] received event_len=%u data_len=%u", event_len,
              data_len);
    auto name = guestRange(*ctx->memory, arg(args, 0), event_len);
    auto data = guestRange(*ctx->memory, arg(args, 2), data_len);
    if (!name || !data) {
      logLine(*ctx, kScope, log::Level::warning, "sse",
              "sse-trace[host-cb] range outside guest memory - event dropped");
      return std::optional<capi::Trap>();
    }
    // Both strings are copied because the guest may reuse its memory once this call returns. There
    // is one slot, so a second event replaces one still pending.
    ctx->pending_sse_event = std::string(asText(*name));
    ctx->pending_sse_data = std::string(asText(*data));
    // Only the name is shown, escaped; the data appears in the log by length alone.
    const std::string shown = escapeLogText(*ctx->pending_sse_event);
    log::debug(kScope, "sse-trace[host-cb] stored pending event='%s' data_len=%u", shown.c_str(),
              data_len);
    return std::optional<capi::Trap>();
  });
}

}  // namespace wasm::host
