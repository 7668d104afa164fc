// The wire tests' helpers for running the real server and talking to it,
// compiled into this program as well, so both test programs drive the
// server the same way.
#include "db/tests/wire/server_process_util.cc"
#include "db/tests/wire/wire_client_util.cc"
