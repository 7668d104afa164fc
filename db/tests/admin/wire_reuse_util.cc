// The wire tests' server runner and wire client, built into this test
// program as well, so both test folders drive the server with one client.
#include "db/tests/wire/server_process_util.cc"
#include "db/tests/wire/wire_client_util.cc"
