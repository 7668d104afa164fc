/*
 * Builds the inputs of the WebAssembly hosting tests and unpacks their results. Operations become
 * packet bytes and HTTP text, which the harness passes to the raw handler; the response is then
 * cut down to its body and split into a result code and the bytes behind it. The harness needs
 * start() to succeed before requests, since that sets the runtime they use.
 */
#include "db/tests/wasm/wasm_util.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/src/http/wasm_handler.h"
#include "lib/proto/packet.h"
#include "lib/utils/buffer.h"

namespace wasm_test {

std::string moduleFile(std::string_view name) {
  return std::string(ORV_BINARY_DIR) + "/wasm_modules/" + std::string(name) + ".wasm";
}

std::string readModule(std::string_view name) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(moduleFile(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string packetBytes(const proto::operation::Operation& op) {
  proto::packet::Packet packet{.op = op, .packet_id = 1};
  utils::buffer::Buffer buf(1 << 20);
  auto bytes = packet.serialize(buf);
  if (!bytes) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::string request(std::string_view method, std::string_view path, std::string_view body) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string bodyOf(std::string_view response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string() : std::string(response.substr(at + 4));
}

HostReply parseHostReply(std::string_view body) {
  HostReply r;
  if (body.size() < 4) return r;
  uint32_t v = 0;
  // Little-endian: 05 01 00 00 gives 261, ff ff ff ff gives -1. The uint8_t cast stops a signed
  // char from sign-extending into the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(body[i])) << (8 * i);
  r.result = static_cast<int32_t>(v);
  r.rest = std::string(body.substr(4));
  // The size is checked too, because substr(5) throws on fewer than five bytes; exactly five leave
  // an empty payload.
  if (r.result >= 5 && r.rest.size() >= 5) {
    r.status = static_cast<uint8_t>(r.rest[0]);
    r.payload = r.rest.substr(5);
  }
  return r;
}

RuntimeHarness::RuntimeHarness(std::string module, Tweak tweak)
    : module_(std::move(module)), engine_([tweak](common::config::Config& c) {
        c.name = "app.db.main";
        c.wasm.enabled = true;
        c.wasm.min_instances = 1;
        c.wasm.max_instances = 2;
        // Runs last, so a test can override the values above.
        if (tweak) tweak(c);
      }) {}

utils::Result<void> RuntimeHarness::start() {
  ORV_TRY(engine_.open());
  std::filesystem::create_directories(engine_.dir() + "/wasm");
  auto path = wasm::runtime::modulePath(engine_.config());
  if (path && !module_.empty()) {
    // Throws if the module was not built, instead of returning an error.
    std::filesystem::copy_file(moduleFile(module_), *path,
                               std::filesystem::copy_options::overwrite_existing);
  }
  auto rt = wasm::runtime::WasmRuntime::init(engine_.config(), engine_.engine());
  if (!rt) return utils::fail(rt.error());
  rt_ = std::move(*rt);
  return {};
}

utils::Result<std::string> RuntimeHarness::handle(std::string_view raw) {
  return http::wasm_handler::handleRaw(raw, rt_.get());
}

}  // namespace wasm_test
