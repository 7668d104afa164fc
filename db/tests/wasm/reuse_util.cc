// The engine harness and the server-process and wire-client helpers of the
// engine and wire tests, compiled into this test program as well.
#include "db/tests/engine/engine_util.cc"
#include "db/tests/wire/server_process_util.cc"
#include "db/tests/wire/wire_client_util.cc"
