#pragma once
// Percent-decoding of form values (application/x-www-form-urlencoded).

#include <string>
#include <string_view>

namespace bramb::http::url {

// Decodes "%XX" (two hex digits, either case) to its byte and "+" to a space;
// a "%" without two hex digits after it stays literal. The result is never
// longer than the input. Returns a fresh string so that decoding never alters
// the request's own bytes (a value read twice decodes the same both times).
std::string decode(std::string_view in);

}  // namespace bramb::http::url
