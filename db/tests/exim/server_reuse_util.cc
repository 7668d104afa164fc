// The admin tests' server with a logged-in admin connection, and the wire
// tests' server runner and client, built into this test program too.
#include "db/tests/admin/admin_server_util.cc"
#include "db/tests/wire/server_process_util.cc"
#include "db/tests/wire/wire_client_util.cc"
