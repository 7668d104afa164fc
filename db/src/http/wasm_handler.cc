#include "db/src/http/wasm_handler.h"

#include "db/src/engine/engine.h"
#include "db/src/wasm/runtime.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"

namespace http::wasm_handler {

using common::metrics::HttpMethodTag;

namespace {

// The room of the answer this thread last returned, held while its caller
// writes it.
thread_local wasm::host::AnswerRoom t_answer_room;

}  // namespace

common::metrics::HttpMethodTag parseHttpMethod(std::string_view request) {
  size_t sp = request.find(' ');
  if (sp == std::string_view::npos) return HttpMethodTag::GET;
  std::string_view m = request.substr(0, sp);
  if (m == "POST") return HttpMethodTag::POST;
  if (m == "PUT") return HttpMethodTag::PUT;
  if (m == "DELETE") return HttpMethodTag::DELETE;
  if (m == "PATCH") return HttpMethodTag::PATCH;
  if (m == "HEAD") return HttpMethodTag::HEAD;
  if (m == "OPTIONS") return HttpMethodTag::OPTIONS;
  return HttpMethodTag::GET;
}

void answerDone() { t_answer_room = wasm::host::AnswerRoom(); }

utils::Result<std::string> handleRaw(std::string_view request, wasm::runtime::WasmRuntime* rt) {
  // The caller asks again: it is done with the answer before.
  answerDone();
  if (rt == nullptr) return utils::fail(utils::Error::MissingWasmContext);
  const HttpMethodTag method = parseHttpMethod(request);
  auto& m = rt->dbEngine().metrics();
  m.wasm.active_instances.fetch_add(1);
  const common::metrics::Timer timer;
  auto res = rt->handleRequestRaw(request);
  if (!res) {
    // Any client can send requests that fail: the line is budgeted with
    // those of the instances.
    const std::string_view name = utils::errorName(res.error());
    const std::string kind = "front " + std::string(name);
    rt->lines().logKind("http front", kind, utils::time::monotonicMillis(), utils::log::Level::error,
                        "wasm", "WASM raw handler error: %.*s", static_cast<int>(name.size()),
                        name.data());
  }
  const uint64_t us = timer.elapsedUs();
  m.wasm.active_instances.fetch_sub(1);
  common::metrics::add(m.wasm.total_requests_processed, 1);
  common::metrics::add(m.wasm.request_latency_sum_us, us);
  common::metrics::add(m.http.total_requests, 1);
  common::metrics::add(m.http.total_latency_sum_us, us);
  auto& mm = m.http.method_metrics[static_cast<size_t>(method)];
  common::metrics::add(mm.count, 1);
  common::metrics::add(mm.latency_sum_us, us);
  if (!res && (res.error() == utils::Error::Timeout || res.error() == utils::Error::Canceled)) {
    return std::string(kStoppedResponse);
  }
  if (!res && res.error() == utils::Error::AnswerRoomFull) return std::string(kBusyResponse);
  if (!res) return utils::fail(res.error());
  t_answer_room = std::move(res->room);
  return std::move(res->bytes);
}

}  // namespace http::wasm_handler
