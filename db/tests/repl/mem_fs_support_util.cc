// The power-cut tests' file system in memory, compiled into this program as
// well, so that what the query node makes durable can be cut the same way.
#include "db/tests/powercut/mem_fs_util.cc"
