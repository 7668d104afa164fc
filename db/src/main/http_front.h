#pragma once
// The server's HTTP front: with a running WebAssembly runtime, an HTTP port
// on which every request goes, as raw bytes, to the hosted module, except
// "/events", which streams the server-sent events of the topic "default"
// that the module publishes. Files of `static_dir` answer requests the
// module fails to answer.
//
// start() creates the event bus, attaches it to the runtime, starts it,
// builds the framework server in raw mode and runs it on a thread of its
// own. Every line a client of the front can cause goes through the budget
// of lines strangers cause, keyed by the client's address. The destructor (or stop()) stops the server (which shuts the bus
// down, ending every stream), ends its thread, then releases the server
// and the bus, in that order.
//
// Thread-safety: start, stop and the destructor on the entry's thread.

#include <memory>
#include <string_view>
#include <thread>

#include "db/src/wasm/hosting_config.h"
#include "lib/bramb/server.h"
#include "lib/bramb/sse/event_bus.h"
#include "lib/utils/error.h"
#include "lib/utils/line_budget.h"

namespace common::config {
struct Config;
}
namespace wasm::runtime {
class WasmRuntime;
}

namespace main_entry::http_front {

// The bus settings of the front; none is configurable.
bramb::sse::BusSettings frontBusSettings();

// The framework server's settings for the configured front (`wasm.http`).
bramb::server::Config serverConfig(const wasm::hosting_config::HttpConfig& http);

class HttpFront {
 public:
  // Fails with the error of the bus's start or of the server's build (an
  // unparsable `wasm.http.host`). `stranger_lines` takes the lines the
  // front's clients cause; it must outlive the front. `config_dir` is
  // where "config.yaml" was read: the static folder is judged against the
  // server's own folders, that one among them, at every start.
  static utils::Result<std::unique_ptr<HttpFront>> start(
      const common::config::Config& config, std::string_view config_dir,
      wasm::runtime::WasmRuntime& runtime, utils::line_budget::LineBudget& stranger_lines);
  ~HttpFront();

  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  void stop();

  bramb::server::Server& server() { return *server_; }
  bramb::sse::EventBus& bus() { return *bus_; }

 private:
  HttpFront() = default;

  std::unique_ptr<bramb::sse::EventBus> bus_;
  std::unique_ptr<bramb::server::Server> server_;
  std::thread task_;
};

}  // namespace main_entry::http_front
