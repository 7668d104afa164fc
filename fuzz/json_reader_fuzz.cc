// libFuzzer target: arbitrary bytes through the JSON reader. A text that
// parses must serialize to a text that parses again and serializes to the
// very same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  utils::json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  (void)utils::json::parse(in, strict);
  auto value = utils::json::parse(in);
  if (!value) return 0;
  const std::string first = utils::json::serialize(*value);
  auto again = utils::json::parse(first);
  if (!again) __builtin_trap();
  if (utils::json::serialize(*again) != first) __builtin_trap();
  return 0;
}
