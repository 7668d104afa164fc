// The end-to-end helpers of the workbench's core tests, compiled into this
// test program as well.
#include "wb/tests/core/harness_util.cc"
