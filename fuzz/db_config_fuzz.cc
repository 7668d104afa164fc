// libFuzzer target: arbitrary bytes as the text of "config.yaml", and as
// the BSON document of a SetConfig request. A file that loads is written
// back and loaded again, and turned into its BSON form and applied, as the
// server does with its own configuration. Failures are fine; only crashes,
// undefined behaviour and leaks count.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/src/common/config.h"
#include "lib/bson/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using common::config::Config;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto config = Config::parse(in)) {
    (void)Config::parse(config->toYaml());
    if (auto doc = config->toBson()) {
      Config copy;
      (void)copy.applyBson(*doc);
    }
  }
  if (auto doc = bson::BsonDocument::init(in)) {
    Config config;
    (void)config.applyBson(*doc);
  }
  return 0;
}
