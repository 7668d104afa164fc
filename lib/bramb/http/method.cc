/*
 * Converts between request methods and their text, with the switch as the one source of spellings:
 * parsing tries each listed method's text in turn.
 */
#include "lib/bramb/http/method.h"

#include "lib/bramb/http/ascii.h"

namespace bramb::http {

namespace {
// A method missing from this list could be written as text but never parsed.
constexpr Method kAll[] = {Method::get,     Method::head,    Method::post, Method::put,
                           Method::delete_, Method::options, Method::patch};
}  // namespace

std::optional<Method> methodFromString(std::string_view text) {
  for (Method m : kAll) {
    if (equalsIgnoreCase(methodToString(m), text)) return m;
  }
  return std::nullopt;
}

std::string_view methodToString(Method m) {
  switch (m) {
    case Method::get:
      return "GET";
    case Method::head:
      return "HEAD";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::delete_:
      return "DELETE";
    case Method::options:
      return "OPTIONS";
    case Method::patch:
      return "PATCH";
  }
  // Reached only by a value outside the enumerators.
  return "GET";
}

}  // namespace bramb::http
