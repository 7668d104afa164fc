/*
 * Maps error values to fixed texts and errno values to errors. The texts are generated from the
 * same list as the enum, so an error's number is its index in the table, and the short name is a
 * view into the longer text, not a copy.
 */
#include "lib/utils/error.h"

#include <cerrno>
#include <cstring>

#include "lib/utils/log.h"

namespace utils {

namespace {

// "error." + name for every error, in enum order: both printers read it.
constexpr std::string_view kPrefix = "error.";
constexpr const char* kTexts[] = {
#define X(name) "error." #name,
#include "lib/utils/error_list.h"
#undef X
};

}  // namespace

const char* errorText(Error e) {
  const auto i = static_cast<size_t>(e);
  return i < std::size(kTexts) ? kTexts[i] : "error.Unknown";
}

std::string_view errorName(Error e) { return std::string_view(errorText(e)).substr(kPrefix.size()); }

Error errorFromErrno(int err, std::string_view path) {
  Error e = Error::IoError;
  switch (err) {
    case ENOENT: e = Error::FileNotFound; break;
    case ENOTDIR: e = Error::NotDir; break;
    case ELOOP: e = Error::UnsafePath; break;
    case EISDIR: e = Error::IsDir; break;
    case EEXIST: e = Error::PathAlreadyExists; break;
    case EACCES:
    case EPERM:
    case EROFS: e = Error::PermissionDenied; break;
    case ENOSPC:
    case EDQUOT: e = Error::NoSpaceLeft; break;
    case ENOMEM: e = Error::OutOfMemory; break;
    default: break;
  }
  // strerrordesc_np returns null for an errno it does not know, hence the fallback; the path is
  // printed by length because a view need not end in NUL.
  if (log::enabled(log::Level::debug)) {
    log::debug("fs", "%.*s: %s (%s)", static_cast<int>(path.size()), path.data(),
               strerrordesc_np(err) ? strerrordesc_np(err) : "unknown errno", errorText(e));
  }
  return e;
}

}  // namespace utils
