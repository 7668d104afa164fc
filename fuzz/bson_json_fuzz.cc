// libFuzzer target: arbitrary bytes as a JSON document turned into BSON and
// shown as JSON again, as the workbench does with what a user inserts and
// what a query answers. What toJson writes, fromJson must read back, to a
// document that toJson writes as the very same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/bson/json_interop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ji = bson::json_interop;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto bson = ji::fromJson(in);
  if (!bson) return 0;
  auto shown = ji::toJson(*bson);
  if (!shown) __builtin_trap();
  auto back = ji::fromJson(*shown);
  if (!back) __builtin_trap();
  auto again = ji::toJson(*back);
  if (!again || *again != *shown) __builtin_trap();
  return 0;
}
