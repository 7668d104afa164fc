/*
 * Joins, screens and resolves path texts; of the three functions only realPath consults the file
 * system.
 */
#include "lib/utils/path.h"

#include <cstdlib>

namespace utils::path {

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!dir.empty()) out.push_back('/');
  out.append(name);
  return out;
}

Result<void> checkNoNul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(Error::UnsafePath);
  return {};
}

std::optional<std::string> realPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  // Given a null buffer, realpath allocates its result, hence the copy and the free. The temporary
  // string supplies the terminator that a view may lack.
  char* real = ::realpath(std::string(path).c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace utils::path
