/*
 * Checks the server's configuration record on each route it takes: read from YAML text or a file,
 * written back, reported as BSON, changed from BSON, and tested against the ranges of its keys.
 * Most tests start from one small text, kRequiredOnly, or from the records requiredOnlyRecord and
 * fullRecord, edit one part and compare whole records, so a key that moves by accident shows up as
 * well. Tables of cases hold the edge values, and each row runs on fresh input. Tests that touch
 * the disk work in a directory of their own, which TempDir creates and removes. The BSON tests
 * build their input with makeDoc and describe output with shape, while the key table test walks
 * the table itself, so a key added there is covered without a new case.
 */
#include "db/src/common/config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db/src/common/config_bson.h"
#include "db/src/common/config_check.h"
#include "db/src/common/config_keys.h"
#include "db/src/common/config_yaml_reader.h"
#include "db/src/common/config_yaml_writer.h"
#include "db/src/main/http_front.h"
#include "db/src/security/security.h"
#include "lib/bramb/server_config.h"
#include "lib/utils/log.h"

namespace {

namespace fs = std::filesystem;
using common::config::Config;
using common::config::ServiceType;
namespace config_bson = common::config_bson;
namespace config_yaml_reader = common::config_yaml_reader;
namespace config_yaml_writer = common::config_yaml_writer;
using utils::Error;

// Only the keys that have no default.
constexpr std::string_view kRequiredOnly =
    "address: 127.0.0.1\n"
    "port: 7700\n"
    "max_sessions: 64\n"
    "base_dir: /data\n"
    "tls: {}\n"
    "session:\n"
    "  idle_timeout_ms: 300000\n"
    "buffers:\n"
    "  memtable: 4194304\n"
    "  vlog: 1048576\n"
    "  wal: 2097152\n"
    "durability:\n"
    "  enabled: true\n"
    "  flush_interval_in_ms: 1000\n"
    "  log_archive:\n"
    "    enabled: false\n"
    "    dest_path: /archive\n"
    "    retain_logs_days: 7\n"
    "file_sizes:\n"
    "  vlog: 268435456\n"
    "  wal: 67108864\n"
    "index:\n"
    "  primary:\n"
    "    pool_size: 1024\n"
    "  secondary:\n"
    "    pool_size: 256\n"
    "gc:\n"
    "  dead_ratio: 50\n";

// kRequiredOnly with `from` replaced by `to` (which must occur once).
std::string variant(std::string_view from, std::string_view to) {
  // The text is copied, so each case edits a fresh one. Only the first match is replaced: "
  // enabled: true\n" hits the durability flag, since the log_archive flag is false in the base
  // text.
  std::string text(kRequiredOnly);
  const size_t at = text.find(from);
  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns a string. A `from` that is not found is therefore reported and the text
  // comes back unedited.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The record that kRequiredOnly must give.
Config requiredOnlyRecord() {
  // Keys not assigned below keep the defaults of the struct itself, so comparing this record with
  // a parsed one also checks that the reader leaves the same defaults in place.
  Config c;
  c.address = "127.0.0.1";
  c.port = 7700;
  c.max_sessions = 64;
  c.base_dir = "/data";
  c.session.idle_timeout_ms = 300000;
  // Filled by position, in the order memtable, vlog, wal. All three are plain numbers, so a
  // reordered struct would still compile here and put the sizes under the wrong names.
  c.buffers = {4194304, 1048576, 2097152};
  c.durability.enabled = true;
  c.durability.flush_interval_in_ms = 1000;
  // By position: enabled, dest_path, retain_logs_days.
  c.durability.log_archive = {false, "/archive", 7};
  c.file_sizes = {268435456, 67108864};
  c.index.primary.pool_size = 1024;
  c.index.secondary.pool_size = 256;
  c.gc.dead_ratio = 50;
  // The YAML text gives no paths. The reader builds them from base_dir, so "/data" yields
  // "/data/logs", "/data/wals" and "/data/indexes" for vlog, wal and index, and the log file on
  // the next line in the same way.
  c.paths = {"/data/logs", "/data/wals", "/data/indexes"};
  c.logging.path = "/data/orvane.log";
  c.wasm.http.host = "127.0.0.1";  // the server's address
  return c;
}

// A record with a distinct, non-default value in every field.
Config fullRecord() {
  // Whatever is not assigned below, such as port 7700, the buffers and the derived paths, comes
  // from the required-only record.
  Config c = requiredOnlyRecord();
  c.name = "shop.db.main";
  c.tls = {true, "/etc/cert.pem", "/etc/key.pem"};
  c.service_type = "command";
  c.backup_dir = "/backups";
  // A negative number shows that this key is signed all the way through the text and the BSON
  // document.
  c.durability.flush_interval_in_ms = -5;
  c.cache = {false, 123};
  c.logging.level = "debug";
  c.logging.max_size_mb = 3;
  c.logging.max_files = 9;
  // The quote and the backslash at the end of the last text must both be escaped by the YAML
  // writer. The duration of -900 lies below the range that ConfigRangeTest expects for this key,
  // yet the save, load and apply tests take the record: ranges are checked in a separate step, by
  // config_check.
  c.security = {7, -900, 3, "c2VjcmV0\"key\\"};
  c.limits = {77, 1234567};
  // By position: enabled, sync_interval_ms, address, port, user_id, key, previous_key. The empty
  // key between two filled texts shows that the writer keeps its line as an empty quoted text.
  c.replica = {true, 250, "10.0.0.2", 7701, "admin", "", "b2xkIGtleQ=="};
  c.wasm.enabled = true;
  c.wasm.min_instances = 1;
  c.wasm.max_instances = 4;
  c.wasm.autoscale = true;
  c.wasm.call_timeout_ms = 250;
  c.wasm.max_memory_mb = 12;
  c.wasm.http.host = "127.0.0.1";
  c.wasm.http.port = 3001;
  c.wasm.http.max_connections = 11;
  c.wasm.http.max_body_size = 22;
  c.wasm.http.idle_timeout_ms = 33;
  c.wasm.http.max_body_bytes_in_flight = 77;
  c.wasm.http.max_header_size = 88;
  c.wasm.http.response_buffer_size = 99;
  c.wasm.http.max_requests_per_connection = 111;
  c.wasm.http.static_dir = "/srv/static";
  c.wasm.http.drain_timeout_ms = 122;
  c.wasm.http.max_response_bytes_in_flight = 133;
  c.exchange_dir = "/exchange";
  c.session.login_timeout_ms = 44;
  c.session.max_unauthenticated = 55;
  c.session.send_timeout_ms = 66;
  return c;
}

// What loading a saved record gives back: what every read derives set
// anew (the paths from base_dir, an empty backup_dir the exchange folder),
// every other key as it was.
Config afterReload(Config c) {
  // The argument is a copy, so the caller's record stays as it was. Because the reader's own
  // function derives the values, comparisons through this helper do not prove the derived texts
  // themselves; ValueSpellingsAndConversions spells those out.
  config_yaml_reader::completeDerived(c);
  return c;
}

// Owns one directory for the length of a test and deletes it with everything in it at scope end,
// also when an ASSERT returns early. A copy would refer to the same directory and delete it too,
// so hand it on by reference.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal. path_ is taken from it only after the call.
    char tmpl[] = "/tmp/orv_config_XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  void write(const std::string& name, std::string_view text) const {
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the next call reads it. An existing file is truncated first, and binary mode
    // leaves line ends as given.
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file, so callers
  // compare the content with something known to be non-empty.
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path path_;
};

TEST(ConfigLoadTest, RequiredKeysOnlyGiveEveryDefault) {
  TempDir dir;
  dir.write("config.yaml", kRequiredOnly);
  auto c = config_yaml_reader::load(dir.str());
  ASSERT_TRUE(c.has_value()) << utils::errorName(c.error());
  // Both sides get their unset keys from the struct's defaults, so a default changed there would
  // move both and still pass. The literal values that follow catch such a change.
  EXPECT_EQ(*c, requiredOnlyRecord());
  // The defaults themselves, spelled out once.
  EXPECT_EQ(c->service_type, "standalone");
  EXPECT_EQ(c->getServiceType(), ServiceType::standalone);
  EXPECT_TRUE(c->cache.enabled);
  EXPECT_EQ(c->cache.capacity, 10000u);
  EXPECT_EQ(c->logging.level, "info");
  EXPECT_EQ(c->logging.max_size_mb, 10u);
  EXPECT_EQ(c->logging.max_files, 5u);
  EXPECT_EQ(c->security.max_failed_attempts, 5u);
  EXPECT_EQ(c->security.lockout_duration_ms, 900000);
  EXPECT_EQ(c->security.lockout_multiplier, 2u);
  // Compared with the constant of the security module and not with a literal, so the record and
  // that module cannot drift apart.
  EXPECT_EQ(c->security.admin_default_key, security::security::kDefaultAdminKey);
  EXPECT_EQ(c->limits.max_batch_size, 10000u);
  EXPECT_EQ(c->limits.max_message_size, 16777216u);
  EXPECT_FALSE(c->replica.enabled);
  EXPECT_EQ(c->replica.sync_interval_ms, 5000u);
  EXPECT_EQ(c->replica.port, 0);
  EXPECT_FALSE(c->wasm.enabled);
  EXPECT_EQ(c->wasm.min_instances, 2);
  EXPECT_EQ(c->wasm.max_instances, 8);
  // This default is not a fixed text: without a host of its own the front takes the server's
  // address, here 127.0.0.1.
  EXPECT_EQ(c->wasm.http.host, c->address);
  EXPECT_EQ(c->wasm.http.port, 3000);
  EXPECT_EQ(c->wasm.http.max_connections, 10000u);
  EXPECT_EQ(c->wasm.http.max_header_size, 8192u);
  EXPECT_EQ(c->wasm.http.max_body_size, 1048576u);
  EXPECT_EQ(c->wasm.http.response_buffer_size, 65536u);
  EXPECT_EQ(c->wasm.http.idle_timeout_ms, 30000u);
  EXPECT_EQ(c->wasm.http.max_requests_per_connection, 10000u);
  // Absent is a different state from an empty text, which ValueSpellingsAndConversions expects to
  // be kept as present.
  EXPECT_FALSE(c->wasm.http.static_dir.has_value());
  EXPECT_EQ(c->wasm.http.drain_timeout_ms, 5000u);
  EXPECT_EQ(c->wasm.http.max_body_bytes_in_flight, 67108864u);
  EXPECT_EQ(c->wasm.http.max_response_bytes_in_flight, 67108864u);
  EXPECT_EQ(c->session.login_timeout_ms, 10000u);
  EXPECT_EQ(c->session.max_unauthenticated, 128u);
  EXPECT_EQ(c->session.send_timeout_ms, 30000u);
}

// The module's front listens where the server does unless told otherwise:
// a server kept on loopback keeps its front there too.
TEST(ConfigLoadTest, FrontHostFollowsTheAddressUnlessSet) {
  struct Case {
    std::string_view address;
    std::string_view wasm_yaml;
    std::string_view host;
  };
  const Case cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "wasm:\n  enabled: true\n", "127.0.0.1"},
      {"127.0.0.1", "wasm:\n  http:\n    port: 3001\n", "127.0.0.1"},
      {"10.1.2.3", "wasm:\n  http:\n    port: 3001\n", "10.1.2.3"},
      {"0.0.0.0", "", "0.0.0.0"},
      {"127.0.0.1", "wasm:\n  http:\n    host: 0.0.0.0\n", "0.0.0.0"},
      {"0.0.0.0", "wasm:\n  http:\n    host: \"127.0.0.2\"\n", "127.0.0.2"},
  };
  for (const Case& t : cases) {
    // The extra section goes after the gc section at the end of the base text. It starts in the
    // first column, which closes gc, so it becomes a top-level key.
    const std::string text =
        variant("address: 127.0.0.1\n", "address: " + std::string(t.address) + "\n") +
        std::string(t.wasm_yaml);
    auto c = config_yaml_reader::parse(text);
    ASSERT_TRUE(c.has_value()) << text;
    EXPECT_EQ(c->wasm.http.host, t.host) << text;
  }
}

TEST(ConfigLoadTest, EachFailureHasItsError) {
  struct Case {
    std::string text;
    Error expected;
  };
  // The rows separate four kinds of failure. Text that YAML cannot parse is ParseFailure, while an
  // empty text, a second document or a list at the top parses but is not one mapping and gives
  // TypeMismatch. A key present without a value is also TypeMismatch, even for backup_dir, which
  // has a default: defaults apply only when the key is absent. Bad digits give InvalidCharacter,
  // whereas a well-formed number that does not fit gives Overflow, so port: -1 overflows. The
  // limits are tried one step over: 2147483648, 9223372036854775808 and 18446744073709551616.
  const Case cases[] = {
      {"address: [1, 2\n", Error::ParseFailure},
      {"a: b\n c: d\n: :\n  - x\n", Error::ParseFailure},
      {"", Error::TypeMismatch},
      {"# only a comment\n", Error::TypeMismatch},
      {std::string(kRequiredOnly) + "---\n" + std::string(kRequiredOnly), Error::TypeMismatch},
      {"- 1\n- 2\n", Error::TypeMismatch},
      {"just text\n", Error::TypeMismatch},
      {variant("tls: {}\n", "tls:\n"), Error::TypeMismatch},
      {variant("tls: {}\n", "tls: yes\n"), Error::TypeMismatch},
      {variant("tls: {}\n", "tls:\n  enabled: 1\n"), Error::TypeMismatch},
      {variant("tls: {}\n", "tls:\n  cert_file: [a]\n"), Error::TypeMismatch},
      {variant("base_dir: /data\n", "base_dir:\n"), Error::TypeMismatch},
      {variant("base_dir: /data\n", "base_dir: {a: b}\n"), Error::TypeMismatch},
      {variant("port: 7700\n", "port: [7700]\n"), Error::TypeMismatch},
      {variant("port: 7700\n", "port:\n"), Error::TypeMismatch},
      {std::string(kRequiredOnly) + "backup_dir:\n", Error::TypeMismatch},
      {std::string(kRequiredOnly) + "cache: off\n", Error::TypeMismatch},
      {variant("port: 7700\n", "port: 80.5\n"), Error::InvalidCharacter},
      {variant("port: 7700\n", "port: _80\n"), Error::InvalidCharacter},
      {variant("port: 7700\n", "port: 80_\n"), Error::InvalidCharacter},
      {variant("port: 7700\n", "port: \"\"\n"), Error::InvalidCharacter},
      {variant("port: 7700\n", "port: '-'\n"), Error::InvalidCharacter},
      {variant("port: 7700\n", "port: 0x1G\n"), Error::InvalidCharacter},
      {variant("port: 7700\n", "port: 0b102\n"), Error::InvalidCharacter},
      {variant("port: 7700\n", "port: 0x\n"), Error::InvalidCharacter},
      {variant("port: 7700\n", "port: 70000\n"), Error::Overflow},
      {variant("port: 7700\n", "port: -1\n"), Error::Overflow},
      {variant("max_sessions: 64\n", "max_sessions: 2147483648\n"), Error::Overflow},
      {variant("  flush_interval_in_ms: 1000\n", "  flush_interval_in_ms: 9223372036854775808\n"),
       Error::Overflow},
      {variant("  memtable: 4194304\n", "  memtable: 18446744073709551616\n"), Error::Overflow},
      {variant("  dead_ratio: 50\n", "  dead_ratio: 99999999999999999999999999\n"),
       Error::Overflow},
      {variant("address: 127.0.0.1\n", ""), Error::StructFieldMissing},
      {variant("port: 7700\n", ""), Error::StructFieldMissing},
      {variant("max_sessions: 64\n", "max_Sessions: 64\n"), Error::StructFieldMissing},
      {variant("base_dir: /data\n", ""), Error::StructFieldMissing},
      {variant("tls: {}\n", ""), Error::StructFieldMissing},
      {variant("session:\n  idle_timeout_ms: 300000\n", ""), Error::StructFieldMissing},
      {variant("session:\n  idle_timeout_ms: 300000\n", "session: {}\n"),
       Error::StructFieldMissing},
      {variant("  wal: 2097152\n", ""), Error::StructFieldMissing},
      {variant("  enabled: true\n", ""), Error::StructFieldMissing},
      {variant("    dest_path: /archive\n", ""), Error::StructFieldMissing},
      {variant("file_sizes:\n  vlog: 268435456\n  wal: 67108864\n", ""),
       Error::StructFieldMissing},
      {variant("  secondary:\n    pool_size: 256\n", ""), Error::StructFieldMissing},
      {variant("gc:\n  dead_ratio: 50\n", ""), Error::StructFieldMissing},
  };
  for (const auto& c : cases) {
    auto r = config_yaml_reader::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Comparing the names and not the enum values makes a failed check print readable errors.
    EXPECT_EQ(utils::errorName(r.error()), utils::errorName(c.expected)) << c.text;
  }
  TempDir dir;
  // A directory without config.yaml and a directory that does not exist give the same error, so a
  // caller cannot tell them apart by it.
  EXPECT_EQ(config_yaml_reader::load(dir.str()).error(), Error::FileNotFound);
  EXPECT_EQ(config_yaml_reader::load((dir.path() / "nope").string()).error(),
            Error::FileNotFound);
}

TEST(ConfigLoadTest, MissingFieldIsNamedOnDebugLine) {
  TempDir dir;
  // The log is captured in a file inside the temporary directory, which is read back after the
  // descriptor is closed and removed with the directory.
  const int fd = ::open((dir.path() / "stderr").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // The log descriptor and the minimum level are shared by the whole process. The checks up to the
  // reset are EXPECTs, which continue after a failure, so both settings are put back before the
  // test ends.
  utils::log::setStderrFdForTesting(fd);
  utils::log::setMinLevel(utils::log::Level::debug);
  EXPECT_EQ(config_yaml_reader::parse(variant("port: 7700\n", "")).error(),
            Error::StructFieldMissing);
  // The second parse fails in the same way but at info level, where the line must not appear. This
  // shows that the message is a debug one and not written on each failure.
  utils::log::setMinLevel(utils::log::Level::info);
  EXPECT_EQ(config_yaml_reader::parse(variant("port: 7700\n", "")).error(),
            Error::StructFieldMissing);
  // Must come before the close, or the logger would keep a descriptor number that is closed and
  // may soon belong to another file.
  utils::log::setStderrFdForTesting(-1);
  ::close(fd);
  const std::string text = dir.read("stderr");
  // The line carries the expected type, u16, next to the key.
  EXPECT_NE(text.find("][DEBUG][yaml] missing struct field: port: u16\n"), std::string::npos)
      << text;
  // The first newline being the last character means exactly one line was written. With an empty
  // capture both sides would be npos and this would hold as well, so the check above is the one
  // that proves a line exists.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "only the debug-level load may log";
}

// The sentence a failed load gives its caller names the key by its place
// in the file, so a person can find it: a deploy answers with it, and the
// server's start-up line carries it.
TEST(ConfigLoadTest, FailureNamesTheKeyByItsPath) {
  struct Case {
    std::string text;
    Error expected;
    std::string why;
  };
  // The sentence depends on how the key failed. A section that is left out is named itself, as
  // 'tls', while an empty section is named down to the first key it lacks, as
  // 'session.idle_timeout_ms'. Letters in a number give "must hold a whole number", and a number
  // that does not fit adds the limits of the type, 0 to 65535 for port. A failure of the text as a
  // whole names no key.
  const Case cases[] = {
      {variant("port: 7700\n", ""), Error::StructFieldMissing,
       "the required key 'port' is missing"},
      {variant("tls: {}\n", ""), Error::StructFieldMissing, "the required key 'tls' is missing"},
      {variant("session:\n  idle_timeout_ms: 300000\n", "session: {}\n"),
       Error::StructFieldMissing, "the required key 'session.idle_timeout_ms' is missing"},
      {variant("    dest_path: /archive\n", ""), Error::StructFieldMissing,
       "the required key 'durability.log_archive.dest_path' is missing"},
      {variant("  secondary:\n    pool_size: 256\n", "  secondary: {}\n"),
       Error::StructFieldMissing, "the required key 'index.secondary.pool_size' is missing"},
      {variant("  memtable: 4194304\n", "  memtable: lots\n"), Error::InvalidCharacter,
       "the key 'buffers.memtable' must hold a whole number"},
      // Found under the other spelling, the key is named as documented.
      {variant("max_sessions: 64\n", "max-sessions: many\n"), Error::InvalidCharacter,
       "the key 'max_sessions' must hold a whole number"},
      {variant("port: 7700\n", "port: 70000\n"), Error::Overflow,
       "the key 'port' must hold a whole number from 0 to 65535"},
      {variant("tls: {}\n", "tls: yes\n"), Error::TypeMismatch,
       "the key 'tls' must hold a section of keys"},
      {variant("tls: {}\n", "tls:\n  enabled: 1\n"), Error::TypeMismatch,
       "the key 'tls.enabled' must hold true or false"},
      {variant("base_dir: /data\n", "base_dir:\n"), Error::TypeMismatch,
       "the key 'base_dir' must hold a text"},
      {"address: [1, 2\n", Error::ParseFailure, "it is not valid YAML"},
      {"- 1\n", Error::TypeMismatch, "its top level must be a mapping of keys"},
  };
  for (const Case& c : cases) {
    // A known starting text shows that a failed parse replaces the string; neither appending to it
    // nor leaving it alone would pass the comparison below.
    std::string why = "untouched";
    auto r = config_yaml_reader::parse(c.text, &why);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(utils::errorName(r.error()), utils::errorName(c.expected)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  // The same from the file, as the server loads it.
  TempDir dir;
  // The section is present but empty, so the missing key is gc.dead_ratio and not gc.
  dir.write("config.yaml", variant("gc:\n  dead_ratio: 50\n", "gc: {}\n"));
  std::string why;
  EXPECT_EQ(config_yaml_reader::load(dir.str(), &why).error(), Error::StructFieldMissing);
  EXPECT_EQ(why, "the required key 'gc.dead_ratio' is missing");
}

TEST(ConfigLoadTest, ValueSpellingsAndConversions) {
  // `from` and `to` are the edit handed to variant, `check` inspects the record that results, and
  // `what` labels a failure, since a lambda cannot be printed.
  struct Case {
    std::string from, to;
    std::function<bool(const Config&)> check;
    const char* what;
  };
  // The number rows spell one port in several ways: 0x1F90 is 4096 + 3840 + 144, 0O17620 is 4096 +
  // 3584 + 384 + 16, and 0b1111110010000 is 8064 + 16, each 8080. Minus zero is taken for an
  // unsigned key because its value is 0. Dashes may stand for underscores in the names of keys and
  // sections. Rows that replace "gc:" use it as an anchor, putting a new section in front of it
  // and then repeating it.
  const Case cases[] = {
      {"port: 7700\n", "port: 0x1F90\n", [](const Config& c) { return c.port == 8080; }, "hex"},
      {"port: 7700\n", "port: 8_080\n", [](const Config& c) { return c.port == 8080; },
       "underscore"},
      {"port: 7700\n", "port: \"8080\"\n", [](const Config& c) { return c.port == 8080; },
       "quoted"},
      {"port: 7700\n", "port: +0O17620\n", [](const Config& c) { return c.port == 8080; }, "octal"},
      {"port: 7700\n", "port: 0b1111110010000\n", [](const Config& c) { return c.port == 8080; },
       "binary"},
      {"port: 7700\n", "port: -0\n", [](const Config& c) { return c.port == 0; }, "minus zero"},
      {"port: 7700\n", "port: 65535\n", [](const Config& c) { return c.port == 65535; }, "max"},
      {"  flush_interval_in_ms: 1000\n", "  flush_interval_in_ms: -0x10\n",
       [](const Config& c) { return c.durability.flush_interval_in_ms == -16; }, "signed hex"},
      {"  flush_interval_in_ms: 1000\n", "  flush_interval_in_ms: -9223372036854775808\n",
       [](const Config& c) { return c.durability.flush_interval_in_ms == INT64_MIN; }, "i64 min"},
      {"max_sessions: 64\n", "max_sessions: 2147483647\n",
       [](const Config& c) { return c.max_sessions == 2147483647u; }, "u31 max"},
      {"max_sessions: 64\n", "max-sessions: 100\n",
       [](const Config& c) { return c.max_sessions == 100; }, "dashed key"},
      {"max_sessions: 64\n", "max-sessions: 100\nmax_sessions: 5\n",
       [](const Config& c) { return c.max_sessions == 5; }, "exact spelling wins"},
      {"file_sizes:", "file-sizes:", [](const Config& c) { return c.file_sizes.wal == 67108864; },
       "dashed section"},
      {"  log_archive:", "  log-archive:",
       [](const Config& c) { return c.durability.log_archive.retain_logs_days == 7; },
       "dashed inner section"},
      {"tls: {}\n", "tls:\n  enabled: Yes\n", [](const Config& c) { return c.tls.enabled; }, "Yes"},
      {"tls: {}\n", "tls:\n  enabled: ON\n", [](const Config& c) { return c.tls.enabled; }, "ON"},
      {"tls: {}\n", "tls:\n  enabled: y\n", [](const Config& c) { return c.tls.enabled; }, "y"},
      {"  enabled: true\n", "  enabled: No\n",
       [](const Config& c) { return !c.durability.enabled; }, "No"},
      {"base_dir: /data\n", "base_dir: /data/\npaths:\n  vlog: /elsewhere\nlogging:\n  path: /x\n",
       [](const Config& c) {
         // The suffix is appended to base_dir as it stands, without tidying the path: "/data/"
         // plus "/logs" gives the double slash. The /elsewhere and /x given in the text are
         // overwritten.
         return c.paths.vlog == "/data//logs" && c.paths.wal == "/data//wals" &&
                c.paths.index == "/data//indexes" && c.logging.path == "/data//orvane.log";
       },
       "derived paths replace given ones"},
      {"gc:", "service_type: Command\nunknown: [1, 2]\nmystery:\n  deep: {x: 1}\ngc:",
       [](const Config& c) { return c.getServiceType() == ServiceType::standalone; },
       "unknown keys ignored"},
      {"gc:", "wasm:\n  enabled: true\ngc:",
       [](const Config& c) {
         // A section that sets one key must leave the others at their defaults. The host is filled
         // in by hand because the reader derives it from the address, so a default HttpConfig
         // alone would not match.
         wasm::hosting_config::HttpConfig http;
         http.host = c.address;
         return c.wasm.enabled && c.wasm.min_instances == 2 && c.wasm.max_instances == 8 &&
                c.wasm.http == http;
       },
       "partial wasm section"},
      {"gc:", "wasm:\n  http:\n    static_dir: \"\"\ngc:",
       [](const Config& c) { return c.wasm.http.static_dir == std::optional<std::string>(""); },
       "empty static_dir is present"},
      {"gc:", "replica:\n  port: 9\ngc:",
       [](const Config& c) { return !c.replica.enabled && c.replica.port == 9; },
       "replica without enabled"},
      {"gc:", "name: \"a\\tb \\\"q\\\" \\\\ \\u00e9\"\ngc:",
       [](const Config& c) { return c.name == "a\tb \"q\" \\ \xc3\xa9"; }, "escaped text"},
  };
  for (const auto& c : cases) {
    // Each case edits the base text once. The error name in the assertion tells which rule refused
    // a spelling that should be taken.
    auto r = config_yaml_reader::parse(variant(c.from, c.to));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << utils::errorName(r.error());
    EXPECT_TRUE(c.check(*r)) << c.what;
  }
}

// The file that `make run` starts the server with must load.
TEST(ConfigLoadTest, ShippedDefaultFileLoads) {
  // Read from the source tree through the ORV_SOURCE_DIR macro. If the file cannot be opened the
  // text stays empty, and the parse below refuses it, since an empty document is not a mapping.
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/scripts/default-config.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // What scripts/run.sh fills in.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"@BASE_DIR@", "/srv/orvane"},
                          {"@BACKUP_DIR@", "/srv/backups"}}) {
    // Replaces each occurrence by searching again from the start. The loop ends because neither
    // replacement contains its placeholder; one that did would be found again without end.
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  auto c = config_yaml_reader::parse(text);
  ASSERT_TRUE(c.has_value()) << utils::errorName(c.error());
  EXPECT_EQ(c->address, "127.0.0.1");
  EXPECT_EQ(c->port, 7700);
  // Derived from the base_dir that was filled in, whatever the file might say about logging.path.
  EXPECT_EQ(c->logging.path, "/srv/orvane/orvane.log");
  // This path is not derived by the reader: with base_dir /data the required-only text keeps its
  // /archive. The shipped file therefore has to spell the base directory out in the value itself.
  EXPECT_EQ(c->durability.log_archive.dest_path, "/srv/orvane/archive");
  // The workbench backs its system database up every night: the server
  // knows where backups go.
  EXPECT_EQ(c->backup_dir, "/srv/backups");
  // And it starts without a warning about a value out of its range.
  EXPECT_EQ(common::config_check::outOfRange(*c), std::vector<std::string>());
}

TEST(ConfigTest, ServiceTypeFromText) {
  struct Case {
    const char* text;
    ServiceType type;
    bool primary;
  };
  // Matching is exact and case-sensitive. An empty or unknown text, including "Command" and
  // "QUERY", becomes standalone without an error. Of the three types query alone is not primary,
  // so a misspelled query turns into a primary server.
  const Case cases[] = {
      {"command", ServiceType::command, true},   {"query", ServiceType::query, false},
      {"standalone", ServiceType::standalone, true}, {"", ServiceType::standalone, true},
      {"Command", ServiceType::standalone, true}, {"QUERY", ServiceType::standalone, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::config::serviceTypeFromString(c.text), c.type) << c.text;
    EXPECT_EQ(common::config::isPrimary(c.type), c.primary) << c.text;
  }
}

// The front's settings reach the web framework's server whole, and the two
// records agree on every default.
TEST(ConfigTest, HostingSettingsBecomeTheFrontServersSettings) {
  using main_entry::http_front::serverConfig;
  // Two default-built records must come out equal, which fails when a default is changed in only
  // one of them.
  EXPECT_EQ(serverConfig(wasm::hosting_config::HttpConfig{}), bramb::server::Config{});
  // The same value in each field of either record.
  auto fill = [](auto& c) {
    // The generic parameter lets the same assignments fill both record types. Each number is used
    // once, so a conversion that swapped two fields, such as max_header_size and max_body_size,
    // would make the records differ.
    c.host = "127.0.0.1";
    c.port = 1;
    c.max_connections = 2;
    c.max_header_size = 3;
    c.max_body_size = 4;
    c.response_buffer_size = 5;
    c.idle_timeout_ms = 6;
    c.max_requests_per_connection = 7;
    // Present but empty, so the conversion must carry the optional over as set and not turn an
    // empty text into no value.
    c.static_dir = std::string();
    c.drain_timeout_ms = 8;
    c.max_body_bytes_in_flight = 9;
  };
  wasm::hosting_config::HttpConfig h;
  fill(h);
  bramb::server::Config want;
  fill(want);
  EXPECT_EQ(serverConfig(h), want);
}

TEST(ConfigYamlTest, TextOfFullRecord) {
  // One literal comparison pins the order of the keys, the two-space indentation and the quoting:
  // texts are always in double quotes, numbers and booleans bare. The admin key shows the escapes,
  // a backslash before the quote and a doubled backslash. The derived paths are written too,
  // although a later load sets them anew from base_dir.
  EXPECT_EQ(config_yaml_writer::toYaml(fullRecord()),
            "name: \"shop.db.main\"\n"
            "address: \"127.0.0.1\"\n"
            "port: 7700\n"
            "tls:\n"
            "  enabled: true\n"
            "  cert_file: \"/etc/cert.pem\"\n"
            "  key_file: \"/etc/key.pem\"\n"
            "service_type: \"command\"\n"
            "max_sessions: 64\n"
            "base_dir: \"/data\"\n"
            "backup_dir: \"/backups\"\n"
            "exchange_dir: \"/exchange\"\n"
            "session:\n"
            "  idle_timeout_ms: 300000\n"
            "  login_timeout_ms: 44\n"
            "  max_unauthenticated: 55\n"
            "  send_timeout_ms: 66\n"
            "buffers:\n"
            "  memtable: 4194304\n"
            "  vlog: 1048576\n"
            "  wal: 2097152\n"
            "durability:\n"
            "  enabled: true\n"
            "  flush_interval_in_ms: -5\n"
            "  log_archive:\n"
            "    enabled: false\n"
            "    dest_path: \"/archive\"\n"
            "    retain_logs_days: 7\n"
            "file_sizes:\n"
            "  vlog: 268435456\n"
            "  wal: 67108864\n"
            "paths:\n"
            "  vlog: \"/data/logs\"\n"
            "  wal: \"/data/wals\"\n"
            "  index: \"/data/indexes\"\n"
            "index:\n"
            "  primary:\n"
            "    pool_size: 1024\n"
            "  secondary:\n"
            "    pool_size: 256\n"
            "cache:\n"
            "  enabled: false\n"
            "  capacity: 123\n"
            "logging:\n"
            "  path: \"/data/orvane.log\"\n"
            "  level: \"debug\"\n"
            "  max_size_mb: 3\n"
            "  max_files: 9\n"
            "gc:\n"
            "  dead_ratio: 50\n"
            "security:\n"
            "  max_failed_attempts: 7\n"
            "  lockout_duration_ms: -900\n"
            "  lockout_multiplier: 3\n"
            "  admin_default_key: \"c2VjcmV0\\\"key\\\\\"\n"
            "limits:\n"
            "  max_batch_size: 77\n"
            "  max_message_size: 1234567\n"
            "replica:\n"
            "  enabled: true\n"
            "  sync_interval_ms: 250\n"
            "  address: \"10.0.0.2\"\n"
            "  port: 7701\n"
            "  user_id: \"admin\"\n"
            "  key: \"\"\n"
            "  previous_key: \"b2xkIGtleQ==\"\n"
            "wasm:\n"
            "  enabled: true\n"
            "  min_instances: 1\n"
            "  max_instances: 4\n"
            "  autoscale: true\n"
            "  call_timeout_ms: 250\n"
            "  max_memory_mb: 12\n"
            "  http:\n"
            "    host: \"127.0.0.1\"\n"
            "    port: 3001\n"
            "    max_connections: 11\n"
            "    max_header_size: 88\n"
            "    max_body_size: 22\n"
            "    max_body_bytes_in_flight: 77\n"
            "    max_response_bytes_in_flight: 133\n"
            "    response_buffer_size: 99\n"
            "    idle_timeout_ms: 33\n"
            "    max_requests_per_connection: 111\n"
            "    static_dir: \"/srv/static\"\n"
            "    drain_timeout_ms: 122\n");

  // Empty name, backup_dir and exchange_dir and an absent static_dir leave
  // out their lines.
  const std::string minimal = config_yaml_writer::toYaml(requiredOnlyRecord());
  // rfind with position 0 tests for a prefix. The address being the very first line means that no
  // name line comes before it.
  EXPECT_EQ(minimal.rfind("address: \"127.0.0.1\"\n", 0), 0u);
  EXPECT_EQ(minimal.find("backup_dir"), std::string::npos);
  EXPECT_EQ(minimal.find("exchange_dir"), std::string::npos);
  // An empty quoted text would load back as a static_dir that is present, so leaving the line out
  // is the way to keep it absent.
  EXPECT_EQ(minimal.find("static_dir"), std::string::npos);
  EXPECT_EQ(minimal.find("name:"), std::string::npos);
}

// Texts that could end a line, close a quote or be folded by a YAML reader
// come back byte for byte, and cannot add keys.
TEST(ConfigYamlTest, SaveAndLoadKeepEveryText) {
  // Each entry aims at one way a text could go wrong in the file: newlines that would start a new
  // key, quotes and backslashes, control characters, the Unicode line separators and byte order
  // mark, a character outside the basic plane, and the marks YAML gives a meaning to. The entry
  // with a nul byte states its length, 3 + 1 + 4 = 8, because a plain literal would end at the
  // nul.
  const std::string texts[] = {
      "plain",
      "",
      "with \"quotes\" inside",
      "back\\slash\\",
      "line\nfeed\nport: 1",
      "\nbackup_dir: \"/evil\"\n",
      "tab\tcr\rnul",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x80\xa8 ls \xe2\x80\xa9 ps \xc2\x85 nel \xc2\x9f c1 \xef\xbb\xbf bom",
      "emoji \xf0\x9f\x98\x80",
      "# not a comment",
      "&anchor *alias !tag",
      "  leading and trailing spaces  ",
      "'single' quotes",
      "key: value",
  };
  TempDir dir;
  for (const auto& t : texts) {
    Config c = fullRecord();
    // The same text goes into eleven keys of one record, so sections at different depths meet it
    // in a single save. base_dir is among them, which makes the derived paths carry the text too.
    c.name = t;
    c.address = t;
    c.service_type = t;
    c.tls.cert_file = t;
    c.base_dir = t;
    c.backup_dir = t;
    c.durability.log_archive.dest_path = t;
    c.logging.level = t;
    c.replica.address = t;
    c.wasm.http.host = t;
    c.security.admin_default_key = t;
    // Every pass saves over the config.yaml of the pass before, so replacing an existing file is
    // tested along with creating one.
    ASSERT_TRUE(config_yaml_writer::save(c, dir.str()).has_value());
    auto back = config_yaml_reader::load(dir.str());
    ASSERT_TRUE(back.has_value())
        << utils::errorName(back.error()) << "\n" << config_yaml_writer::toYaml(c);
    // The record still holds the paths derived from /data while its base_dir is now the test text.
    // The load derives them again, so the expected record has to go through the same step.
    EXPECT_EQ(*back, afterReload(c)) << config_yaml_writer::toYaml(c);
  }
  // Only config.yaml remains: every temporary file was renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  // It holds the admin key: its owner's alone, also after a rewrite of a
  // file that was readable by others.
  fs::permissions(dir.path() / "config.yaml", fs::perms(0644));
  ASSERT_TRUE(config_yaml_writer::save(fullRecord(), dir.str()).has_value());
  EXPECT_EQ(fs::status(dir.path() / "config.yaml").permissions(), fs::perms(0600));
}

TEST(ConfigYamlTest, SaveFailureLeavesOldFileAndNoTemporary) {
  TempDir dir;
  const Config c = fullRecord();
  // A missing directory is not created by the save; it is reported as FileNotFound.
  EXPECT_EQ(config_yaml_writer::save(c, (dir.path() / "missing").string()).error(),
            Error::FileNotFound);

  // "config.yaml" is a directory: the rename fails after the temporary file
  // was written, which must then be removed.
  fs::create_directory(dir.path() / "config.yaml");
  // Only the failure is asked for, not which error it is, because what counts here is the state
  // left behind.
  EXPECT_FALSE(config_yaml_writer::save(c, dir.str()).has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "config.yaml"));
  // The one entry allowed is the config.yaml directory itself; a leftover temporary file would
  // make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  // The obstacle is taken away to show that a save works in the same directory after a failed one,
  // and that it replaces the old content entirely.
  fs::remove(dir.path() / "config.yaml");
  dir.write("config.yaml", kRequiredOnly);
  ASSERT_TRUE(config_yaml_writer::save(c, dir.str()).has_value());
  EXPECT_EQ(dir.read("config.yaml"), config_yaml_writer::toYaml(c));
}

// A process killed at any moment of a save leaves a file that loads, holding
// either the old or the new record.
TEST(ConfigYamlTest, KilledSaveLeavesOldOrNewFile) {
  // The parent keeps the directory for all rounds, so each round starts from whatever file the
  // previous kill left behind.
  TempDir dir;
  Config a = fullRecord();
  Config b = fullRecord();
  b.backup_dir = std::string(20000, 'b');  // a longer text widens the window
  // One complete save before the first fork, so there is a file to load even if the child is
  // killed before it finishes any save.
  ASSERT_TRUE(config_yaml_writer::save(a, dir.str()).has_value());
  for (int round = 0; round < 20; ++round) {
    // From here the child does nothing but save, writing b on even turns and a on odd ones, until
    // it is killed.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        // _exit skips destructors and gtest's own shutdown. A normal return would run the child's
        // copy of TempDir and delete the directory the parent is still using.
        if (!config_yaml_writer::save(i % 2 ? a : b, dir.str())) _exit(1);
      }
    }
    // The delay grows from 1000 microseconds in round 0 to 1000 + 700 * 19 = 14300 in the last, so
    // the kills fall at different points of a save.
    usleep(1000 + 700 * round);
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so nothing writes to the file while it is loaded below, and
    // no zombie process is left.
    waitpid(pid, &status, 0);
    // A child whose save failed has left with _exit(1) and was not ended by a signal, so this
    // tells a failing save from a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed to save";
    auto back = config_yaml_reader::load(dir.str());
    ASSERT_TRUE(back.has_value()) << utils::errorName(back.error());
    // A file that mixed the two records or was cut short would either fail to load or match
    // neither of them.
    EXPECT_TRUE(*back == afterReload(a) || *back == afterReload(b)) << "round " << round;
  }
}

// The names and element types of a document, in stored order, with nested
// documents as "name{...}".
std::string shape(const bson::BsonDocument& d) {
  // Takes the document apart with its iterator and not by field name, so the order of the elements
  // and unexpected extra ones show up in the result.
  std::string out;
  auto it = d.elements();
  while (true) {
    auto e = it.next();
    EXPECT_TRUE(e.has_value());
    // Two things end the loop: a read error, which the check above has already recorded, and an
    // empty optional at the end of the document. The error has to be tested first, since its value
    // may not be dereferenced.
    if (!e || !*e) break;
    out += std::string((*e)->name) + ":" + std::to_string(static_cast<int>((*e)->type));
    // Each level ends its elements with a space, also before the closing brace, so {"tls":
    // {"enabled": true}} becomes "tls:3{enabled:8 } ". The expected text in the test has the same
    // spaces.
    if (const auto* sub = (*e)->value.getIf<bson::BsonDocument>()) out += "{" + shape(*sub) + "}";
    out += " ";
  }
  return out;
}

TEST(ConfigBsonTest, DocumentShapeAndValues) {
  // The expected shape also fixes what is left out: the derived paths, the admin key and the
  // replica's user_id, key and previous_key do not appear in the document.
  auto doc = config_bson::toBson(fullRecord());
  ASSERT_TRUE(doc.has_value());
  // 2 string, 3 document, 8 boolean, 16 int32, 18 int64.
  EXPECT_EQ(shape(*doc),
            "name:2 address:2 port:16 tls:3{enabled:8 cert_file:2 key_file:2 } service_type:2 "
            "max_sessions:16 base_dir:2 backup_dir:2 exchange_dir:2 session:3{idle_timeout_ms:18 "
            "login_timeout_ms:18 "
            "max_unauthenticated:16 send_timeout_ms:18 } "
            "buffers:3{memtable:18 vlog:18 wal:18 } "
            "durability:3{enabled:8 flush_interval_in_ms:18 log_archive:3{enabled:8 "
            "dest_path:2 retain_logs_days:16 } } file_sizes:3{vlog:18 wal:18 } "
            "index:3{primary:3{pool_size:16 } secondary:3{pool_size:16 } } "
            "cache:3{enabled:8 capacity:18 } "
            "logging:3{path:2 level:2 max_size_mb:16 max_files:16 } gc:3{dead_ratio:16 } "
            "security:3{max_failed_attempts:16 lockout_duration_ms:18 lockout_multiplier:16 } "
            "limits:3{max_batch_size:16 max_message_size:18 } "
            "replica:3{enabled:8 sync_interval_ms:18 address:2 port:16 } "
            "wasm:3{enabled:8 min_instances:16 max_instances:16 autoscale:8 call_timeout_ms:16 "
            "max_memory_mb:16 http:3{host:2 port:16 max_connections:16 max_header_size:16 "
            "max_body_size:16 max_body_bytes_in_flight:18 max_response_bytes_in_flight:18 "
            "response_buffer_size:16 idle_timeout_ms:16 max_requests_per_connection:16 "
            "static_dir:2 drain_timeout_ms:16 } } ");
  // The first dereference takes the result out of the expected, the second the value out of the
  // optional: a lookup can fail, or succeed without finding the key.
  EXPECT_EQ(**doc->getString("name"), "shop.db.main");
  EXPECT_EQ(**doc->getInt32("port"), 7700);
  EXPECT_EQ(**doc->getNestedField("durability.flush_interval_in_ms"), bson::Value(int64_t{-5}));
  EXPECT_EQ(**doc->getNestedField("wasm.http.host"), bson::Value(std::string_view("127.0.0.1")));

  // Empty name: no element; empty backup_dir: an empty string element.
  auto minimal = config_bson::toBson(requiredOnlyRecord());
  ASSERT_TRUE(minimal.has_value());
  // A missing key is a successful lookup with an empty optional, hence the single dereference.
  EXPECT_FALSE(minimal->getField("name")->has_value());
  EXPECT_EQ(**minimal->getString("backup_dir"), "");

  // An unsigned 32-bit value above the int32 range keeps its value.
  Config big = fullRecord();
  // 4000000000 is above 2147483647, so as an int32 it would turn negative. The element becomes an
  // int64 instead, which means that the BSON type of an unsigned 32-bit key depends on its value.
  big.limits.max_batch_size = 4'000'000'000u;
  auto d = config_bson::toBson(big);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(**d->getNestedField("limits.max_batch_size"), bson::Value(int64_t{4'000'000'000}));
}

// Builds a document from (dotted path, value) pairs; sections are created
// in the order their first key appears.
bson::BsonDocument makeDoc(const std::vector<std::pair<std::string, bson::Value>>& fields) {
  // The map sorts its sections by name, so this list remembers the order in which they first
  // appeared.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::pair<std::string, bson::Value>>> nested;
  bson::BsonDocument top;
  for (const auto& [path, v] : fields) {
    const size_t dot = path.find('.');
    // A path without a dot goes into the document at once, while sections are added after the
    // loop. Plain keys therefore come before all sections whatever their place in the list:
    // cache.capacity followed by port gives port first.
    if (dot == std::string::npos) {
      EXPECT_TRUE(top.put(path, v).has_value());
      continue;
    }
    // Splits at the first dot and leaves the rest to the recursive call: "wasm.http.host" is filed
    // under wasm as "http.host", which becomes a document http inside wasm.
    const std::string head = path.substr(0, dot);
    if (!nested.contains(head)) order.push_back(head);
    nested[head].push_back({path.substr(dot + 1), v});
  }
  for (const auto& head : order) EXPECT_TRUE(top.putDocument(head, makeDoc(nested[head])));
  return top;
}

TEST(ConfigBsonTest, ApplyChangesOnlyGivenKeys) {
  using V = bson::Value;
  // `expect_change` makes the same change on a plain record by direct assignment, which gives the
  // expected result without going through the BSON code.
  struct Case {
    std::vector<std::pair<std::string, V>> fields;
    std::function<void(Config&)> expect_change;
    const char* what;
  };
  // The width of an integer does not matter, only its value: an int32 is taken for a 64-bit key
  // and an int64 for a 32-bit one. A key that can be set in the file only is accepted when it
  // repeats the value the record holds, which lets a client send back a whole report. The edge
  // values are limits of the field types and not the allowed ranges: a lockout of -1 passes here
  // and is refused by config_check.
  const Case cases[] = {
      {{{"buffers.memtable", V(int32_t{1048576})}},
       [](Config& c) { c.buffers.memtable = 1048576; }, "one int32 into a 64-bit key"},
      {{{"port", V(int32_t{7700})}, {"address", V(std::string_view("127.0.0.1"))},
        {"service_type", V(std::string_view("command"))}, {"tls.enabled", V(true)},
        {"base_dir", V(std::string_view("/data"))},
        {"exchange_dir", V(std::string_view("/exchange"))},
        {"logging.path", V(std::string_view("/data/orvane.log"))}},
       [](Config&) {}, "keys set in the file only, given their current values"},
      {{{"wasm.http.drain_timeout_ms", V(int32_t{1})},
        {"wasm.http.static_dir", V(std::string_view("/www"))},
        {"wasm.http.max_response_bytes_in_flight", V(int64_t{5})},
        {"wasm.call_timeout_ms", V(int32_t{9})}},
       [](Config& c) {
         c.wasm.http.drain_timeout_ms = 1;
         c.wasm.http.static_dir = "/www";
         c.wasm.http.max_response_bytes_in_flight = 5;
         c.wasm.call_timeout_ms = 9;
       },
       "keys the file holds and GetConfig reports"},
      {{{"max_sessions", V(int64_t{2147483647})},
        {"limits.max_batch_size", V(int64_t{4294967295})},
        {"security.lockout_duration_ms", V(int32_t{-1})},
        {"replica.port", V(int64_t{65535})},
        {"replica.enabled", V(false)},
        {"logging.level", V(std::string_view("warn"))},
        {"wasm.http.host", V(std::string_view("0.0.0.0"))},
        {"index.secondary.pool_size", V(int32_t{9})},
        {"durability.log_archive.dest_path", V(std::string_view("/new"))}},
       [](Config& c) {
         c.max_sessions = 2147483647;
         c.limits.max_batch_size = 4294967295u;
         c.security.lockout_duration_ms = -1;
         c.replica.port = 65535;
         c.replica.enabled = false;
         c.logging.level = "warn";
         c.wasm.http.host = "0.0.0.0";
         c.index.secondary.pool_size = 9;
         c.durability.log_archive.dest_path = "/new";
       },
       "edges of each range"},
  };
  for (const auto& c : cases) {
    Config rec = fullRecord();
    Config expected = fullRecord();
    c.expect_change(expected);
    auto r = config_bson::applyBson(rec, makeDoc(c.fields));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << utils::errorName(r.error());
    // Comparing whole records shows that the given keys changed and that the keys not given stayed
    // as they were.
    EXPECT_EQ(rec, expected) << c.what;
  }
}

TEST(ConfigBsonTest, ApplyIsAllOrNothing) {
  using V = bson::Value;
  struct Case {
    std::vector<std::pair<std::string, V>> fields;
    Error expected;
  };
  // A number that does not fit its key is Overflow: 65537 must not be cut down to 1 in a 16-bit
  // port, and 4294967296 is one above the 32-bit maximum. A value of another kind is TypeMismatch,
  // including 1 for a boolean and 1.5 for a whole number. Repeating the current value helps a
  // file-only key but not paths.vlog or replica.key: both rows give what the record already holds
  // and are still refused. A misspelled key has an error of its own, UnknownField.
  const Case cases[] = {
      // The first key is valid and would be applied before the failing one.
      {{{"max_sessions", V(int32_t{64})}, {"session", V(std::string_view("x"))}},
       Error::TypeMismatch},
      {{{"backup_dir", V(std::string_view("/b"))}, {"limits.max_message_size", V(int64_t{-1})}},
       Error::Overflow},
      {{{"buffers.wal", V(int32_t{-1})}}, Error::Overflow},
      {{{"replica.port", V(int32_t{65537})}}, Error::Overflow},
      {{{"max_sessions", V(int64_t{2147483648})}}, Error::Overflow},
      {{{"logging.max_files", V(int64_t{4294967296})}}, Error::Overflow},
      {{{"gc.dead_ratio", V(int32_t{-1})}}, Error::Overflow},
      {{{"cache.enabled", V(int32_t{1})}}, Error::TypeMismatch},
      {{{"cache.capacity", V(true)}}, Error::TypeMismatch},
      {{{"cache.capacity", V(1.5)}}, Error::TypeMismatch},
      {{{"backup_dir", V(int32_t{1})}}, Error::TypeMismatch},
      {{{"wasm.http", V(int32_t{1})}}, Error::TypeMismatch},
      {{{"replica.address", V(std::string_view("\xff\xfe"))}}, Error::InvalidUtf8},
      // Not changed by SetConfig: refused by name, never passed over.
      {{{"cache.capacity", V(int32_t{5})}, {"port", V(int32_t{1})}}, Error::InvalidOperation},
      {{{"address", V(std::string_view("x"))}}, Error::InvalidOperation},
      {{{"tls.enabled", V(false)}}, Error::InvalidOperation},
      {{{"service_type", V(std::string_view("query"))}}, Error::InvalidOperation},
      {{{"base_dir", V(std::string_view("/b"))}}, Error::InvalidOperation},
      {{{"exchange_dir", V(std::string_view("/elsewhere"))}}, Error::InvalidOperation},
      {{{"logging.path", V(std::string_view("/var/log/x.log"))}}, Error::InvalidOperation},
      {{{"paths.vlog", V(std::string_view("/data/logs"))}}, Error::InvalidOperation},
      {{{"security.admin_default_key", V(std::string_view("c2VjcmV0"))}},
       Error::InvalidOperation},
      {{{"replica.key", V(std::string_view(""))}}, Error::InvalidOperation},
      {{{"unknown", V(int32_t{1})}}, Error::UnknownField},
      {{{"limits.max_mesage_size", V(int32_t{4096})}}, Error::UnknownField},
  };
  for (const auto& c : cases) {
    Config rec = fullRecord();
    std::string why;
    auto r = config_bson::applyBson(rec, makeDoc(c.fields), &why);
    ASSERT_FALSE(r.has_value()) << c.fields.front().first;
    // The reason names the key at fault (or its section, when no key of it
    // may be given).
    const std::string& path = c.fields.back().first;
    // The pattern has an opening quote and the first part of the path but no closing quote, so it
    // matches both 'limits' and 'limits.max_message_size'. It uses the last pair of the row, so a
    // row with several keys must list the faulty one last.
    EXPECT_NE(why.find("'" + path.substr(0, path.find('.'))), std::string::npos) << why;
    EXPECT_EQ(utils::errorName(r.error()), utils::errorName(c.expected)) << c.fields.front().first;
    // Comparing with a freshly built record proves that valid keys in the same document were not
    // applied before the failure was found.
    EXPECT_EQ(rec, fullRecord()) << c.fields.front().first;
  }
}

// What GetConfig reports, SetConfig accepts unchanged: applied to a record
// with the same keys set in the file, it brings every other key over.
TEST(ConfigBsonTest, ApplyingOwnDocumentChangesNothing) {
  Config source = fullRecord();
  // Above the int32 range, so the report holds this key as an int64 and applying it has to bring
  // that back into an unsigned 32-bit field.
  source.limits.max_batch_size = 4'000'000'000u;
  auto doc = config_bson::toBson(source);
  ASSERT_TRUE(doc.has_value());
  // Starts far from the source so that the keys SetConfig may change really have to move.
  Config target = requiredOnlyRecord();
  // These four differ between the two base records. They have to match before the document is
  // applied, since a file-only key is accepted only with its current value. Others, such as port
  // and base_dir, are equal in both already.
  target.name = source.name;
  target.tls = source.tls;
  target.service_type = source.service_type;
  target.exchange_dir = source.exchange_dir;
  ASSERT_TRUE(config_bson::applyBson(target, *doc).has_value());
  Config expected = source;
  // The keys are secrets: GetConfig never reports them.
  expected.security.admin_default_key = target.security.admin_default_key;
  // The target keeps its own credentials, because a document that does not contain a key leaves
  // that key alone.
  expected.replica.user_id = target.replica.user_id;
  expected.replica.key = target.replica.key;
  expected.replica.previous_key = target.replica.previous_key;
  EXPECT_EQ(target, expected);
  // And the record it came from takes it as no change at all.
  Config same = source;
  ASSERT_TRUE(config_bson::applyBson(same, *doc).has_value());
  EXPECT_EQ(same, source);
}

// Every key the reader takes, each given a value of its own in a file
// written by hand from the table, is read, written back and read again
// with that value: no rewrite of the file drops or changes a setting.
TEST(ConfigKeysTest, EveryKeyTheReaderTakesSurvivesARewrite) {
  namespace keys = common::config_keys;
  // A distinct value per key, as the file spells it, and as the record
  // must then hold it.
  std::string text;
  Config want;
  int n = 0;
  for (const keys::Key& k : keys::keys()) {
    // Two spaces per level build the nesting. This works because the table lists a section
    // directly before its keys; in another order a key would end up under the wrong parent.
    text.append(2 * k.depth(), ' ');
    text += k.leaf();
    text += ':';
    if (k.isSection()) {
      // A section is just its name and a colon. Its keys follow on the next, deeper lines.
      text += '\n';
      continue;
    }
    // Counts keys that hold a value, not sections, so the first text is "v1" and the first number
    // 101.
    ++n;
    // The field is a pointer into `want`, held in a variant by type. Writing through it sets the
    // expected record at the same moment as the value for the file, so the two cannot disagree.
    const keys::Field f = k.field(want);
    std::string value;
    if (auto* s = std::get_if<std::string*>(&f)) {
      **s = "v" + std::to_string(n);
      value = **s;
    } else if (auto* o = std::get_if<std::optional<std::string>*>(&f)) {
      **o = "v" + std::to_string(n);
      value = **(*o);
    } else if (auto* b = std::get_if<bool*>(&f)) {
      **b = !**b;  // the other value than the default
      // Flipped from its default, because a boolean that equals the default would also pass if the
      // reader ignored the key.
      value = **b ? "true" : "false";
    } else if (auto* u = std::get_if<uint16_t*>(&f)) {
      **u = static_cast<uint16_t>(100 + n);
      value = std::to_string(**u);
    } else if (auto* u = std::get_if<uint32_t*>(&f)) {
      **u = static_cast<uint32_t>(100 + n);
      value = std::to_string(**u);
    } else if (auto* u = std::get_if<uint64_t*>(&f)) {
      **u = 100 + n;
      value = std::to_string(**u);
    } else if (auto* i = std::get_if<int64_t*>(&f)) {
      **i = -100 - n;
      // Negative numbers, as this is the signed type among the fields.
      value = std::to_string(**i);
    }
    text += ' ' + value + '\n';
  }
  // Derived from base_dir whatever the file says.
  want.paths = {want.base_dir + "/logs", want.base_dir + "/wals", want.base_dir + "/indexes"};
  // The loop gave paths and logging.path values of their own, and the text contains them. The
  // reader overwrites them, so the expected record must be corrected after the loop: with base_dir
  // "v9" the log path is "v9/orvane.log".
  want.logging.path = want.base_dir + "/orvane.log";

  auto read = config_yaml_reader::parse(text);
  ASSERT_TRUE(read.has_value()) << utils::errorName(read.error()) << "\n" << text;
  // Names the first key that differs, or gives an empty text, which is easier to read than two
  // whole records. The comparison after it also covers a field that has no entry in the table.
  EXPECT_EQ(common::config_keys::firstDifference(*read, want), "") << text;
  EXPECT_EQ(*read, want);

  TempDir dir;
  ASSERT_TRUE(config_yaml_writer::save(*read, dir.str()).has_value());
  auto again = config_yaml_reader::load(dir.str());
  ASSERT_TRUE(again.has_value()) << utils::errorName(again.error());
  EXPECT_EQ(common::config_keys::firstDifference(*again, want), "") << dir.read("config.yaml");

  // GetConfig reports every key but the hidden ones, and SetConfig of that
  // report is no change.
  auto doc = config_bson::toBson(want);
  ASSERT_TRUE(doc.has_value());
  for (const keys::Key& k : keys::keys()) {
    auto v = doc->getNestedField(k.path);
    ASSERT_TRUE(v.has_value());
    // Checked in both directions: a hidden key must be absent from the report and any other key
    // present, sections included.
    EXPECT_EQ(v->has_value(), k.change != keys::Change::kHidden) << k.path;
  }
  Config same = want;
  ASSERT_TRUE(config_bson::applyBson(same, *doc).has_value());
  EXPECT_EQ(same, want);
}

// A value the file cannot hold is refused by the save, never written as
// another value.
TEST(ConfigYamlTest, SaveRefusesWhatTheFileCannotHold) {
  TempDir dir;
  Config c = fullRecord();
  ASSERT_TRUE(config_yaml_writer::save(c, dir.str()).has_value());
  // The exact bytes of a good save, kept to show that the refused one did not touch the file.
  const std::string before = dir.read("config.yaml");
  // The byte 0xff cannot occur in UTF-8, so the writer has no faithful spelling for this text.
  c.backup_dir = "not \xff UTF-8";
  std::string why;
  EXPECT_EQ(config_yaml_writer::save(c, dir.str(), &why).error(), Error::InvalidConfig);
  EXPECT_NE(why.find("'backup_dir'"), std::string::npos) << why;
  // The refusal has to come before the old file is replaced, since a half-finished save would show
  // here.
  EXPECT_EQ(dir.read("config.yaml"), before);
}

}  // namespace

namespace {

namespace config_check = common::config_check;
namespace config_keys = common::config_keys;

// Every key SetConfig may change has a stated range, and only those: a key
// added to the file without one would take any value over the wire.
TEST(ConfigRangeTest, EverySettingSetConfigChangesHasOneRange) {
  size_t live = 0;
  for (const config_keys::Key& k : config_keys::keys()) {
    // Leaves out sections, which hold no value, and keys that are hidden or can be changed in the
    // file only.
    if (k.isSection() || k.change != config_keys::Change::kLive) continue;
    ++live;
    EXPECT_NE(config_check::rangeOf(k.path), nullptr) << k.path;
  }
  // The loop above found a range for each live key. With equal counts there is no room for a range
  // that belongs to no live key or for a second one on the same key, and the loop below confirms
  // both.
  EXPECT_EQ(config_check::ranges().size(), live);
  // In the order of the table of keys, each once.
  const auto keys = config_keys::keys();
  size_t last = 0;
  for (const config_check::Range& r : config_check::ranges()) {
    const config_keys::Key* k = config_keys::find(r.path);
    ASSERT_NE(k, nullptr) << r.path;
    EXPECT_EQ(k->change, config_keys::Change::kLive) << r.path;
    // The position in the table is the distance from its start, which relies on find returning a
    // pointer into the same array that keys() views.
    const auto at = static_cast<size_t>(k - keys.data());
    // The first range may sit anywhere in the table, hence the test for 0. After that each
    // position must be larger than the last, which refuses both a wrong order and a repeated key.
    EXPECT_TRUE(last == 0 || at > last) << r.path;
    last = at;
  }
  // The record every file starts from holds values in range.
  EXPECT_EQ(config_check::outOfRange(requiredOnlyRecord()), std::vector<std::string>());
}

// A value outside its key's range is refused naming the key and the range;
// the value at each end of the range is taken.
TEST(ConfigRangeTest, ValuesOutsideTheirRangeAreRefusedNamingKeyAndRange) {
  // `outside` and `at_the_end` each edit a copy of a record that is in range, so the one key they
  // touch is the only possible reason for a refusal.
  struct Case {
    std::string_view key;
    std::function<void(Config&)> outside;
    std::function<void(Config&)> at_the_end;
    std::string_view range;
  };
  // One byte over the limit, and declared before the table because its lambdas capture it by
  // reference. The refused path, "/" plus all but one character, keeps that length of 4096; the
  // accepted one drops one more and is 4095 bytes long.
  const std::string long_path(config_check::kMaxPathLength + 1, 'p');
  // Depending on the row the accepted value is the lower or the upper end, such as 65536 for
  // buffers.vlog and 100 for gc.dead_ratio. The message size uses 1ULL because shifting a 32-bit
  // int by 32 is undefined, and 1ULL << 32 is exactly one above the limit of 4294967295.
  const Case cases[] = {
      {"buffers.vlog", [](Config& c) { c.buffers.vlog = 0; },
       [](Config& c) { c.buffers.vlog = 65536; }, "a whole number from 65536 to 1073741824"},
      {"security.max_failed_attempts", [](Config& c) { c.security.max_failed_attempts = 0; },
       [](Config& c) { c.security.max_failed_attempts = 1; }, "a whole number from 1 to 1000"},
      {"security.lockout_duration_ms", [](Config& c) { c.security.lockout_duration_ms = -1; },
       [](Config& c) { c.security.lockout_duration_ms = 0; },
       "a whole number from 0 to 86400000"},
      {"gc.dead_ratio", [](Config& c) { c.gc.dead_ratio = 500; },
       [](Config& c) { c.gc.dead_ratio = 100; }, "a whole number from 0 to 100"},
      {"logging.level", [](Config& c) { c.logging.level = "bogus"; },
       [](Config& c) { c.logging.level = "warning"; },
       "one of debug, info, warn, warning, err, error"},
      {"wasm.http.static_dir", [](Config& c) { c.wasm.http.static_dir = "site\x01"; },
       [](Config& c) { c.wasm.http.static_dir = "site"; },
       "a text of at most 4095 bytes without control characters"},
      {"backup_dir", [&](Config& c) { c.backup_dir = "/" + long_path.substr(1); },
       [&](Config& c) { c.backup_dir = "/" + long_path.substr(2); },
       "a text of at most 4095 bytes without control characters"},
      {"wasm.http.port", [](Config& c) { c.wasm.http.port = 0; },
       [](Config& c) { c.wasm.http.port = 65535; }, "a whole number from 1 to 65535"},
      {"limits.max_message_size", [](Config& c) { c.limits.max_message_size = 1ULL << 32; },
       [](Config& c) { c.limits.max_message_size = 1024; },
       "a whole number from 1024 to 4294967295"},
  };
  const Config base = requiredOnlyRecord();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Config next = base;
    c.outside(next);
    std::string why;
    // The last argument is the record before the change, against which new violations are told
    // from old ones.
    auto checked = config_check::checkChange(next, &why, &base);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), Error::InvalidConfig);
    EXPECT_EQ(why, "'" + std::string(c.key) + "' must be " + std::string(c.range));
    // outOfRange takes no earlier record and lists every violation. It must give the same sentence
    // as the refusal, and just that one.
    EXPECT_EQ(config_check::outOfRange(next), std::vector<std::string>{why});

    // A value the record held before is not the change's doing.
    Config later = next;
    // Changes another key while the value that is out of range stays. `next` is passed as the
    // earlier record and holds the same bad value, so this change must be accepted.
    later.cache.capacity = 5;
    EXPECT_TRUE(config_check::checkRanges(later, &next));

    Config end = base;
    c.at_the_end(end);
    // Still holds the sentence of the refusal above, which would mislead if the check below failed
    // and printed it.
    why.clear();
    EXPECT_TRUE(config_check::checkChange(end, &why, &base)) << why;
  }
}

}  // namespace
