#pragma once
// One error set for the whole program. Every operation that can fail returns
// utils::Result<T>; errors travel up unchanged until a handler turns them
// into a log line, a reply status, an HTTP status or an exit status.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

namespace utils {

enum class Error : uint16_t {
#define X(name) name,
#include "lib/utils/error_list.h"
#undef X
};

// The error's name as written in the code, e.g. "ChecksumMismatch".
std::string_view errorName(Error e);
// The same name behind "error.", e.g. "error.FileNotFound": a static
// NUL-terminated text, ready for "%s".
const char* errorText(Error e);

// The error for an errno value left by a file-system call on `path`:
// FileNotFound (ENOENT), NotDir (ENOTDIR: a part of the path is a file),
// UnsafePath (ELOOP: a link where none is followed), IsDir,
// PathAlreadyExists, PermissionDenied (EACCES, EPERM, EROFS), NoSpaceLeft
// (ENOSPC, EDQUOT), OutOfMemory, or IoError for the rest. The system's own
// text for the errno goes to the debug log with the path, since the Error
// alone loses it.
Error errorFromErrno(int err, std::string_view path);

// std::expected with the program's error, marked [[nodiscard]]: a failure
// can only be dropped on purpose, by a (void) cast with a comment saying why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Two Results compare as their std::expected; without this, std::expected's
// compare-with-a-value overload would take the other Result as a value.
template <typename A, typename B>
bool operator==(const Result<A>& a, const Result<B>& b) {
  return static_cast<const typename Result<A>::Base&>(a) ==
         static_cast<const typename Result<B>::Base&>(b);
}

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

// Evaluates a Result-returning expression into `lhs` (a declaration such
// as `auto x` or an existing variable), or returns its failure:
//   ORV_ASSIGN_OR_RETURN(Frame* frame, pool.fetchPage(id));
#define ORV_ASSIGN_OR_RETURN(lhs, expr) \
  ORV_ASSIGN_IMPL_(ORV_CONCAT_(orv_assign_result_, __LINE__), lhs, expr)
#define ORV_ASSIGN_IMPL_(tmp, lhs, expr)           \
  auto tmp = (expr);                               \
  if (!tmp) return std::unexpected(tmp.error());   \
  lhs = std::move(*tmp)
#define ORV_CONCAT_(a, b) ORV_CONCAT2_(a, b)
#define ORV_CONCAT2_(a, b) a##b
