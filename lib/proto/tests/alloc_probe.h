#pragma once
// Test-only probe of the largest single heap allocation made through
// operator new while armed. Lets a test prove that a decoder never sizes an
// allocation from a count the input cannot back.

#include <cstddef>

namespace proto::testing {

// Starts recording (and clears the previous maximum).
void armAllocProbe();
// Stops recording and returns the largest allocation seen since arming.
size_t disarmAllocProbe();

}  // namespace proto::testing
