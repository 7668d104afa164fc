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
#include "db/src/common/config_bson.h"
#include "db/src/common/config_yaml_reader.h"
#include "db/src/common/config_yaml_writer.h"
#include "lib/bson/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using common::config::Config;
  namespace reader = common::config_yaml_reader;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto config = reader::parse(in)) {
    (void)reader::parse(common::config_yaml_writer::toYaml(*config));
    if (auto doc = common::config_bson::toBson(*config)) {
      Config copy;
      (void)common::config_bson::applyBson(copy, *doc);
    }
  }
  if (auto doc = bson::BsonDocument::init(in)) {
    Config config;
    (void)common::config_bson::applyBson(config, *doc);
  }
  return 0;
}
