#include "lib/utils/error.h"

namespace utils {

std::string_view errorName(Error e) {
  switch (e) {
#define X(name) \
  case Error::name: \
    return #name;
#include "lib/utils/error_list.h"
#undef X
  }
  return "Unknown";
}

}  // namespace utils
