// The client library's test helpers (real server runner, stub server, test
// PKI), built into this program as well.
#include "lib/orvane_client/tests/test_server_util.cc"
