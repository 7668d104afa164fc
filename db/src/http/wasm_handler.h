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
[[nodiscard]] utils::Result<std::string> handleRaw(std::string_view request,
                                                   wasm::runtime::WasmRuntime* rt);

}  // namespace http::wasm_handler
