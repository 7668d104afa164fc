#pragma once
// One error set for the whole program. Every operation that can fail returns
// utils::Result<T>; errors travel up unchanged until a handler turns them
// into a log line, a reply status, an HTTP status or an exit status.

#include <cstdint>
#include <expected>
#include <string_view>

namespace utils {

enum class Error : uint16_t {
#define X(name) name,
#include "lib/utils/error_list.h"
#undef X
};

// The error's name as written in the code, e.g. "InvalidChecksum".
std::string_view errorName(Error e);

template <typename T>
using Result = std::expected<T, Error>;

// `return utils::fail(Error::NotFound);` from any Result-returning function.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(e); }

}  // namespace utils

// Propagates a failure of a Result-returning expression to the caller.
#define ORV_TRY(expr)                                        \
  do {                                                       \
    auto orv_try_result_ = (expr);                           \
    if (!orv_try_result_) {                                  \
      return std::unexpected(orv_try_result_.error());       \
    }                                                        \
  } while (0)
