/*
 * Turns severity and HTTP method values into fixed names, returned as views of string literals
 * that stay valid for the whole run.
 */
#include "ctl/src/qtx/ast.h"

namespace qtx::ast {

std::string_view severityName(Severity s) {
  return s == Severity::err ? "err" : "warn";
}

std::string_view toUpperStr(HttpMethod m) {
  switch (m) {
    case HttpMethod::get:
      return "GET";
    case HttpMethod::post:
      return "POST";
    case HttpMethod::put:
      return "PUT";
    case HttpMethod::del:
      return "DELETE";
    case HttpMethod::patch:
      return "PATCH";
  }
  return "GET";
}

}  // namespace qtx::ast
