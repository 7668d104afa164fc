// The workbench tests' harness (a real workbench, and through it the wire
// tests' server runner), compiled into this test program as well.
#include "wb/tests/core/harness_util.cc"
