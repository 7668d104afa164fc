#pragma once
// Byte strings written out as numbers, for the codec and document tests.

#include <initializer_list>
#include <string>

namespace bson_test {

// The bytes `b` (each 0..255) as a string.
inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace bson_test
