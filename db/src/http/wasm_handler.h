#pragma once
// The raw handler of the server's HTTP front: every request's raw bytes go
// to the hosted module through the WebAssembly runtime, and the module's
// bytes come back as the complete raw response. Each request is counted in
// the engine's wasm and http figures (requests waiting for an instance
// included).
//
// Thread-safety: called from every connection thread at once.

#include <string>
#include <string_view>

#include "db/src/common/metrics.h"
#include "lib/utils/error.h"

namespace wasm::runtime {
class WasmRuntime;
}

namespace http::wasm_handler {

// The method token before the first space; anything but the seven upper-case
// methods counts as GET.
common::metrics::HttpMethodTag parseHttpMethod(std::string_view request);

// Runs one request; fails with MissingWasmContext without a runtime, else
// with the runtime's error (logged as "WASM raw handler error: <name>").
// A request the module ran past its time budget (Timeout), or that the
// server's shutdown stopped (Canceled), is answered kStoppedResponse
// instead: the client learns why rather than seeing the connection drop.
// One whose answer found no room in the runtime's budget (AnswerRoomFull)
// is answered kBusyResponse.
//
// The answer's room stays held by the calling thread (a connection's) until
// answerDone() is called there, or its next handleRaw call.
[[nodiscard]] utils::Result<std::string> handleRaw(std::string_view request,
                                                   wasm::runtime::WasmRuntime* rt);

// Gives back the room of the last answer handleRaw returned on this
// thread: the caller holds its bytes no longer.
void answerDone();

// The answer to a request whose module call was stopped.
inline constexpr std::string_view kStoppedResponse =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n"
    "Connection: close\r\n\r\nthe request was stopped\r\n";

// The answer to a request whose module's answer found no room.
inline constexpr std::string_view kBusyResponse =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 1\r\n"
    "Content-Length: 57\r\nConnection: close\r\n\r\n"
    "too many answers waiting for their clients, retry later\r\n";

}  // namespace http::wasm_handler
