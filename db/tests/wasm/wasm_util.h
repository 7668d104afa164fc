#pragma once
// Helpers of the WebAssembly hosting tests: the built test modules, raw
// HTTP requests and the replies of the test application (app.wat), and a
// runtime over an engine in a temporary directory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/src/common/config.h"
#include "db/src/wasm/runtime.h"
#include "db/tests/engine/engine_util.h"
#include "lib/proto/operation.h"

namespace wasm_test {

// Path of a module assembled from db/tests/wasm/<name>.wat.
std::string moduleFile(std::string_view name);
// The bytes of a module file.
std::string readModule(std::string_view name);

// A data packet as host_request takes it (no length prefix).
std::string packetBytes(const proto::operation::Operation& op);

// "<method> <path> HTTP/1.1" with a Content-Length body.
std::string request(std::string_view method, std::string_view path, std::string_view body = "");
// The body of a raw response (after the first CR LF CR LF).
std::string bodyOf(std::string_view response);

// What the app's /db and /small routes answer: host_request's result, and
// the bytes after it (the reply frame, or the destination's bytes).
struct HostReply {
  int32_t result = 0;
  uint8_t status = 0;
  std::string payload;  // the frame's payload when result >= 5
  std::string rest;     // every byte after the result
};
HostReply parseHostReply(std::string_view body);

// An engine with a WebAssembly runtime over module `module`, which is
// placed where the configuration `name` selects it.
class RuntimeHarness {
 public:
  using Tweak = std::function<void(common::config::Config&)>;
  RuntimeHarness(std::string module, Tweak tweak = {});

  // Builds the runtime; its error when it cannot start.
  [[nodiscard]] utils::Result<void> start();
  wasm::runtime::WasmRuntime& rt() { return *rt_; }
  engine_test::EngineHarness& engine() { return engine_; }
  // One request through the raw handler.
  utils::Result<std::string> handle(std::string_view raw);

 private:
  std::string module_;
  engine_test::EngineHarness engine_;
  std::unique_ptr<wasm::runtime::WasmRuntime> rt_;
};

}  // namespace wasm_test
