// The wire tests' server runner, compiled into this test program as well:
// the scheduling tests' system database runs through it.
#include "db/tests/wire/server_process_util.cc"
