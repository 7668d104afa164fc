#pragma once
// The seven request methods the framework knows; any other method token makes
// a request malformed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bramb::http {

enum class Method : uint8_t {
  get = 0,
  head = 1,
  post = 2,
  put = 3,
  delete_ = 4,
  options = 5,
  patch = 6,
};

// The method whose text equals `text` compared case-insensitively over ASCII
// letters ("get", "Get" and "GET" all give Method::get); nullopt otherwise.
std::optional<Method> methodFromString(std::string_view text);

// The upper-case text of the method ("GET", ..., "PATCH").
std::string_view methodToString(Method m);

}  // namespace bramb::http
