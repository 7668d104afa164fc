#pragma once
// The closed set of response statuses the framework sends, valued by their
// numeric code.

#include <cstdint>
#include <string_view>

namespace bramb::http {

enum class Status : uint16_t {
  ok = 200,
  created = 201,
  no_content = 204,
  moved_permanently = 301,
  found = 302,
  not_modified = 304,
  bad_request = 400,
  unauthorized = 401,
  forbidden = 403,
  not_found = 404,
  method_not_allowed = 405,
  request_timeout = 408,
  entity_too_large = 413,
  too_many_requests = 429,
  internal_server_error = 500,
  not_implemented = 501,
  bad_gateway = 502,
  service_unavailable = 503,
  gateway_timeout = 504,
};

// The reason phrase ("OK", ..., "Entity Too Large" for 413).
std::string_view statusToString(Status s);

inline uint16_t statusCode(Status s) { return static_cast<uint16_t>(s); }

}  // namespace bramb::http
