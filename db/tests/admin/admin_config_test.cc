// GetConfig, SetConfig, SetMode, Promote and Demote against the real
// server, and the mode rules of the admin operations.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>
#include <thread>

#include "db/tests/admin/admin_server_util.h"
#include "db/tests/admin/bson_shape_util.h"
#include "db/tests/wal/temp_dir.h"
#include "db/src/common/config_keys.h"
#include "db/src/common/config_yaml_reader.h"
#include "db/src/common/config_yaml_writer.h"
#include "lib/bson/document.h"

namespace {

using namespace admin_test;

const Answer kApplyFailed =
    errorAnswer(op::Status::err, 1300, "invalid_request", "failed to apply configuration");
const Answer kOffline =
    errorAnswer(op::Status::invalid_request, 1400, "server_offline", "server_offline");

std::string configFile(AdminServer& server) {
  return orv_test::readFile(server.process().dir() + "/config.yaml");
}

// A SetConfig payload: one section holding one int32 key.
std::string sectionDoc(std::string_view section, std::string_view key, int32_t value) {
  bson::BsonDocument inner;
  (void)inner.putInt32(key, value);
  bson::BsonDocument doc;
  (void)doc.putDocument(section, inner);
  return doc.release();
}

// A nested SetConfig payload: `path`'s sections around one value.
std::string nestedDoc(std::string_view path, const bson::Value& v) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t dot = path.find('.', at);
    parts.push_back(path.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  bson::BsonDocument d;
  (void)d.put(parts.back(), v);
  for (size_t i = parts.size() - 1; i-- > 0;) {
    bson::BsonDocument outer;
    (void)outer.putDocument(parts[i], d);
    d = std::move(outer);
  }
  return d.release();
}

// Edits the server's "config.yaml" by hand as `edit` says; the record the
// file then holds (none when it could not be read).
template <class Fn>
std::optional<common::config::Config> editFile(AdminServer& server, Fn&& edit) {
  auto c = common::config_yaml_reader::parse(configFile(server));
  if (!c) return std::nullopt;
  edit(*c);
  orv_test::writeFile(server.process().dir() + "/config.yaml",
                      common::config_yaml_writer::toYaml(*c));
  return *c;
}

TEST(AdminConfig, GetConfigReportsTheSettingsWithoutSecrets) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const Answer a = server.admin(aop::GetConfig{});
  ASSERT_EQ(a.status, 0);
  const std::string doc = renderBson(a.data);
  EXPECT_NE(doc.find("\"address\":string \"127.0.0.1\","), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"base_dir\":string \"" + server.process().dir() + "\""), std::string::npos);
  EXPECT_NE(doc.find("\"limits\":{\"max_batch_size\":int32 10000,"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"security\":{\"max_failed_attempts\":int32 5,"), std::string::npos);
  EXPECT_EQ(doc.find("admin_default_key"), std::string::npos);
  EXPECT_EQ(doc.find(std::string(wire_test::defaultAdminKey())), std::string::npos);
  EXPECT_EQ(doc.find("\"paths\""), std::string::npos);

  // Reading the configuration needs only the read right; changing it the
  // admin right.
  const std::string key = server.createUser("reader", 2);
  wire_test::WireClient reader = server.connect();
  ASSERT_EQ(answerOf(reader.login("reader", key)).status, 0);
  EXPECT_EQ(answerOf(reader.callAdmin(aop::GetConfig{})), a);
  EXPECT_EQ(answerOf(reader.callAdmin(aop::SetConfig{sectionDoc("limits", "max_batch_size", 1)})),
            errorAnswer(op::Status::err, 1203, "permission_denied", "permission_denied"));
}

TEST(AdminConfig, SetConfigChangesExactlyTheKeysGiven) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const std::string before = server.admin(aop::GetConfig{}).data;
  const std::string file_before = configFile(server);

  // Malformed payloads and a key of the wrong type change nothing, in
  // memory or on disk, even when keys before it were fine.
  bson::BsonDocument mixed;
  ASSERT_TRUE(mixed.putString("backup_dir", "/elsewhere"));
  ASSERT_TRUE(mixed.putString("max_sessions", "many"));
  for (const std::string& bad :
       {std::string("\x05\x00\x00", 3), std::string("\x04\x00\x00\x00", 4),
        std::string("\x40\x00\x00\x00\x00", 5)}) {
    EXPECT_EQ(server.admin(aop::SetConfig{bad}), kApplyFailed);
  }
  EXPECT_EQ(server.admin(aop::SetConfig{std::string(mixed.data())}),
            errorAnswer(op::Status::err, 1300, "invalid_request",
                        "failed to apply configuration: 'max_sessions' must be a whole number "
                        "from 1 to 2147483647"));
  EXPECT_EQ(server.admin(aop::GetConfig{}).data, before);
  EXPECT_EQ(configFile(server), file_before);

  // One key; a key set in the file only may be given its current value.
  bson::BsonDocument change;
  bson::BsonDocument limits;
  ASSERT_TRUE(limits.putInt32("max_batch_size", 500));
  ASSERT_TRUE(change.putDocument("limits", limits));
  ASSERT_TRUE(change.putString("base_dir", server.process().dir()));
  EXPECT_EQ(server.admin(aop::SetConfig{std::string(change.data())}), ok());
  const std::string after = server.admin(aop::GetConfig{}).data;
  std::string expected = renderBson(before);
  const std::string old_limit = "\"max_batch_size\":int32 10000";
  expected.replace(expected.find(old_limit), old_limit.size(), "\"max_batch_size\":int32 500");
  EXPECT_EQ(renderBson(after), expected);
  EXPECT_NE(configFile(server).find("max_batch_size: 500"), std::string::npos);
  // The new limit is in force for the data path.
  const std::string one = wire_test::makeDoc("x", 1);
  std::vector<std::string_view> docs(501, one);
  EXPECT_NE(server.data(op::BatchInsert{"t", docs}).data.find("\"batch_too_large\""),
            std::string::npos);

  ASSERT_TRUE(server.restart());
  EXPECT_EQ(renderBson(server.admin(aop::GetConfig{}).data), expected);
}

// A change that would break the server, or that SetConfig cannot make, is
// refused with its reason before anything is applied or written; the
// server then restarts and lets the admin in.
TEST(AdminConfig, SetConfigRefusesWhatWouldBreakTheServer) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const std::string before = server.admin(aop::GetConfig{}).data;
  const std::string file_before = configFile(server);
  const auto doc = [](std::string_view path, const bson::Value& v) { return nestedDoc(path, v); };
  struct Case {
    std::string_view key;
    bson::Value value;
  };
  const Case cases[] = {
      {"limits.max_message_size", int32_t{0}},
      {"limits.max_message_size", int32_t{1023}},
      {"index.primary.pool_size", int32_t{0}},
      {"index.primary.pool_size", int32_t{63}},
      {"index.secondary.pool_size", int32_t{0}},
      {"max_sessions", int32_t{0}},
      {"session.max_unauthenticated", int32_t{0}},
      {"wasm.max_instances", int32_t{0}},
      {"wasm.http.host", std::string_view("not an address")},
      {"exchange_dir", std::string_view("/elsewhere")},
      {"logging.path", std::string_view("/tmp/elsewhere.log")},
      {"port", int32_t{1}},
      {"security.admin_default_key", std::string_view("c2VjcmV0")},
      {"limits.max_mesage_size", int32_t{4096}},
      // Values that start a server no one can use: every store creation
      // and insert failing, one wrong key locking the admin out, settings
      // no component reads sensibly.
      {"buffers.vlog", int32_t{0}},
      {"security.max_failed_attempts", int32_t{0}},
      {"gc.dead_ratio", int32_t{500}},
      {"logging.level", std::string_view("bogus")},
      {"wasm.http.static_dir", std::string_view("site\x01")},
  };
  for (const Case& c : cases) {
    const Answer a = server.admin(aop::SetConfig{doc(c.key, c.value)});
    EXPECT_EQ(a.status, static_cast<int>(op::Status::err)) << c.key;
    EXPECT_NE(a.data.find("'" + std::string(c.key) + "'"), std::string::npos) << a;
    EXPECT_EQ(server.admin(aop::GetConfig{}).data, before) << c.key;
    EXPECT_EQ(configFile(server), file_before) << c.key;
  }
  // A change the file cannot take is not put in force either: here
  // "config.yaml" is a folder, which can be neither read (to apply the
  // change onto) nor replaced.
  const std::string path = server.process().dir() + "/config.yaml";
  std::filesystem::rename(path, path + ".kept");
  std::filesystem::create_directory(path);
  const Answer unsaved = server.admin(aop::SetConfig{doc("cache.capacity", int32_t{5})});
  EXPECT_EQ(unsaved.status, static_cast<int>(op::Status::err));
  EXPECT_NE(unsaved.data.find("nothing was changed"), std::string::npos) << unsaved;
  EXPECT_EQ(server.admin(aop::GetConfig{}).data, before);
  std::filesystem::remove(path);
  std::filesystem::rename(path + ".kept", path);
  EXPECT_EQ(configFile(server), file_before);

  // The smallest message limit a login fits in is taken.
  EXPECT_EQ(server.admin(aop::SetConfig{doc("limits.max_message_size", int32_t{1024})}), ok());
  ASSERT_TRUE(server.restart());
  EXPECT_EQ(server.admin(aop::Ping{}), ok());
  EXPECT_NE(configFile(server).find("max_message_size: 1024\n"), std::string::npos);
}

// A server started from a file holding every key keeps every one of them
// through a SetConfig of an unrelated key and a restart.
TEST(AdminConfig, EveryKeySurvivesSetConfigAndRestart) {
  wire_test::ServerSettings settings;
  settings.extra_yaml =
      "backup_dir: \"/tmp/orv-backups-kept\"\n"
      "cache:\n  enabled: false\n  capacity: 77\n"
      "security:\n  max_failed_attempts: 6\n  lockout_duration_ms: 1000\n"
      "  lockout_multiplier: 3\n"
      "replica:\n  sync_interval_ms: 700\n  address: \"127.0.0.9\"\n  port: 9\n"
      "wasm:\n  enabled: false\n  min_instances: 1\n  max_instances: 3\n  autoscale: true\n"
      "  call_timeout_ms: 444\n  max_memory_mb: 55\n"
      "  http:\n    host: \"127.0.0.1\"\n    port: 3999\n    max_connections: 12\n"
      "    max_header_size: 9000\n    max_body_size: 1000\n"
      "    max_body_bytes_in_flight: 100000\n    max_response_bytes_in_flight: 200000\n"
      "    response_buffer_size: 4096\n    idle_timeout_ms: 1500\n"
      "    max_requests_per_connection: 17\n    static_dir: \"/srv/site\"\n"
      "    drain_timeout_ms: 250\n";
  AdminServer server(settings);
  ASSERT_TRUE(server.started());
  const std::string doc_before = renderBson(server.admin(aop::GetConfig{}).data);
  auto file_before = common::config_yaml_reader::parse(configFile(server));
  ASSERT_TRUE(file_before.has_value());
  EXPECT_EQ(file_before->wasm.http.static_dir, std::optional<std::string>("/srv/site"));

  ASSERT_EQ(server.admin(aop::SetConfig{sectionDoc("cache", "capacity", 5000)}), ok());
  ASSERT_TRUE(server.restart());

  auto file_after = common::config_yaml_reader::parse(configFile(server));
  ASSERT_TRUE(file_after.has_value());
  common::config::Config expected = *file_before;
  expected.cache.capacity = 5000;
  EXPECT_EQ(common::config_keys::firstDifference(*file_after, expected), "");
  std::string doc_expected = doc_before;
  const std::string old_capacity = "\"capacity\":int64 77";
  ASSERT_NE(doc_expected.find(old_capacity), std::string::npos) << doc_expected;
  doc_expected.replace(doc_expected.find(old_capacity), old_capacity.size(),
                       "\"capacity\":int64 5000");
  EXPECT_EQ(renderBson(server.admin(aop::GetConfig{}).data), doc_expected);
}

// The owner's edits of "config.yaml" since the server read it survive a
// SetConfig of another key, which goes onto the file as it stands and says
// so; the server runs with what it read until it starts again.
TEST(AdminConfig, SetConfigKeepsWhatTheOwnerEditedInTheFile) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const std::string path = server.process().dir() + "/config.yaml";
  auto edited = common::config_yaml_reader::parse(configFile(server));
  ASSERT_TRUE(edited.has_value());
  const uint32_t read_sessions = edited->max_sessions;
  edited->max_sessions = read_sessions + 7;
  edited->replica.key = "aGFuZC1lZGl0ZWQta2V5";
  orv_test::writeFile(path, common::config_yaml_writer::toYaml(*edited));
  auto sessions = [&server] {
    const std::string reply = server.admin(aop::GetConfig{}).data;
    auto doc = bson::BsonDocument::init(reply);
    return doc ? doc->getInt32("max_sessions").value_or(std::nullopt) : std::nullopt;
  };

  const Answer changed = server.admin(aop::SetConfig{sectionDoc("cache", "capacity", 5000)});
  ASSERT_EQ(changed.status, 0) << changed;
  EXPECT_NE(changed.data.find("applied to config.yaml as it was edited"), std::string::npos)
      << changed;
  EXPECT_NE(changed.data.find("('max_sessions', 'replica.key')"), std::string::npos) << changed;
  auto file = common::config_yaml_reader::parse(configFile(server));
  ASSERT_TRUE(file.has_value());
  common::config::Config expected = *edited;
  expected.cache.capacity = 5000;
  EXPECT_EQ(common::config_keys::firstDifference(*file, expected), "");
  EXPECT_EQ(sessions(), std::optional<int32_t>(static_cast<int32_t>(read_sessions)));

  // Promote goes onto the file the same way.
  edited = file;
  edited->max_sessions = read_sessions + 8;
  orv_test::writeFile(path, common::config_yaml_writer::toYaml(*edited));
  EXPECT_NE(server.admin(aop::Promote{}).data.find("('max_sessions', 'replica.key')"),
            std::string::npos);
  file = common::config_yaml_reader::parse(configFile(server));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->max_sessions, read_sessions + 8);
  EXPECT_EQ(file->service_type, "command");

  ASSERT_TRUE(server.restart());
  EXPECT_EQ(sessions(), std::optional<int32_t>(static_cast<int32_t>(read_sessions + 8)));
  // File and server agree again: a change is a plain success.
  EXPECT_EQ(server.admin(aop::SetConfig{sectionDoc("cache", "capacity", 6000)}), ok());
}

// A file start-up takes while it fails another rule (a front that is off
// with a host it could not listen on; a secondary pool below its minimum)
// lets no key a change sets past its range or its rules: only what the
// file held and the change leaves stays as it is.
TEST(AdminConfig, EveryKeyAChangeSetsIsJudgedWhateverTheFileHolds) {
  wire_test::ServerSettings settings;
  settings.extra_yaml =
      "index:\n  primary:\n    pool_size: 64\n  secondary:\n    pool_size: 1\n"
      "wasm:\n  enabled: false\n  http:\n    host: \"localhost\"\n";
  AdminServer server(settings);
  ASSERT_TRUE(server.started());
  // The file holds one index section, this one: the default section
  // beside it would be the one read.
  const std::string defaults =
      "index:\n  primary:\n    pool_size: 1024\n  secondary:\n    pool_size: 256\n";
  std::string text = configFile(server);
  ASSERT_NE(text.find(defaults), std::string::npos) << text;
  orv_test::writeFile(server.process().dir() + "/config.yaml",
                      text.erase(text.find(defaults), defaults.size()));
  ASSERT_TRUE(server.restart());
  const std::string before = server.admin(aop::GetConfig{}).data;
  const std::string file_before = configFile(server);
  struct Case {
    std::string_view key;
    bson::Value value;
    std::string_view says;
  } const refused[] = {
      {"gc.dead_ratio", int32_t{1000}, "'gc.dead_ratio' must be a whole number from 0 to 100"},
      {"buffers.memtable", int32_t{1}, "'buffers.memtable' must be a whole number from 65536"},
      {"buffers.wal", int32_t{0}, "'buffers.wal' must be a whole number from 65536"},
      {"buffers.vlog", int32_t{0}, "'buffers.vlog' must be a whole number from 65536"},
      {"security.max_failed_attempts", int32_t{0},
       "'security.max_failed_attempts' must be a whole number from 1 to 1000"},
      {"wasm.http.port", int32_t{70000}, "'wasm.http.port' must be a whole number from 1 to 65535"},
      {"durability.log_archive.retain_logs_days", int32_t{-1},
       "'durability.log_archive.retain_logs_days' must be a whole number from 0 to 36500"},
      // The rules that read a key judge it too: the front turned on over
      // the host the file holds, the pool set to another refused size.
      {"wasm.enabled", true, "'wasm.http.host' must be an IPv4 address"},
      {"index.secondary.pool_size", int32_t{2}, "'index.secondary.pool_size' must be at least"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.key);
    const Answer a = server.admin(aop::SetConfig{nestedDoc(c.key, c.value)});
    EXPECT_EQ(a.status, static_cast<int>(op::Status::err)) << a;
    EXPECT_NE(a.data.find(c.says), std::string::npos) << a;
    EXPECT_EQ(server.admin(aop::GetConfig{}).data, before);
    EXPECT_EQ(configFile(server), file_before);
  }
  // An unrelated change in range is taken, the file's other values kept.
  EXPECT_EQ(server.admin(aop::SetConfig{nestedDoc("gc.dead_ratio", int32_t{40})}), ok());
  ASSERT_TRUE(server.restart());
  EXPECT_NE(configFile(server).find("dead_ratio: 40"), std::string::npos);
  EXPECT_NE(configFile(server).find("host: \"localhost\""), std::string::npos);
}

// The whole GetConfig document sent back with one key changed, after the
// owner edited the file: the file keeps the owner's values (the server
// does not bring back what it runs with), and the reply names what the
// file now holds that differs from what runs.
TEST(AdminConfig, WholeDocumentSentBackKeepsTheOwnersEdits) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const auto edited = editFile(server, [](common::config::Config& c) {
    c.max_sessions += 7;
    c.gc.dead_ratio = 33;
  });
  ASSERT_TRUE(edited.has_value());

  // GetConfig's document, with cache.capacity changed.
  const std::string shown = server.admin(aop::GetConfig{}).data;
  auto doc = bson::BsonDocument::init(shown);
  ASSERT_TRUE(doc.has_value());
  bson::BsonDocument whole;
  auto elements = doc->elements();
  while (true) {
    auto e = elements.next();
    ASSERT_TRUE(e.has_value());
    if (!*e) break;
    if ((*e)->name == "cache") {
      bson::BsonDocument cache;
      ASSERT_TRUE(cache.putBool("enabled", true) && cache.putInt64("capacity", 4242));
      ASSERT_TRUE(whole.putDocument("cache", cache));
    } else {
      ASSERT_TRUE(whole.put((*e)->name, (*e)->value));
    }
  }
  const Answer changed = server.admin(aop::SetConfig{whole.release()});
  ASSERT_EQ(changed.status, 0) << changed;
  EXPECT_NE(changed.data.find("('max_sessions', 'gc.dead_ratio')"), std::string::npos) << changed;
  auto file = common::config_yaml_reader::parse(configFile(server));
  ASSERT_TRUE(file.has_value());
  common::config::Config expected = *edited;
  expected.cache.capacity = 4242;
  expected.cache.enabled = true;
  EXPECT_EQ(common::config_keys::firstDifference(*file, expected), "");

  // Set to what the file holds, a key runs so and the reply no longer
  // names it: the list is the one after the change.
  const Answer agreed = server.admin(aop::SetConfig{nestedDoc("gc.dead_ratio", int32_t{33})});
  ASSERT_EQ(agreed.status, 0) << agreed;
  EXPECT_NE(agreed.data.find("('max_sessions')"), std::string::npos) << agreed;
}

// A rewrite keeps every setting the server reads; what it cannot keep
// (comments, keys the server does not know) the reply names.
TEST(AdminConfig, ReplyNamesWhatARewriteDrops) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const std::string path = server.process().dir() + "/config.yaml";
  orv_test::writeFile(path, "# kept by hand\n" + configFile(server) +
                                "cache:\n  enabled: true\n  colour: blue  # not a setting\n"
                                "flavour: mint\n");
  const Answer a = server.admin(aop::SetConfig{sectionDoc("limits", "max_batch_size", 77)});
  ASSERT_EQ(a.status, 0) << a;
  EXPECT_NE(a.data.find("config.yaml was rewritten without its comments and the keys the "
                        "server does not know ('cache.colour', 'flavour')"),
            std::string::npos)
      << a;
  const std::string file = configFile(server);
  EXPECT_NE(file.find("max_batch_size: 77"), std::string::npos);
  EXPECT_EQ(file.find("flavour"), std::string::npos);
  // Nothing left to drop: a plain success.
  EXPECT_EQ(server.admin(aop::SetConfig{sectionDoc("limits", "max_batch_size", 78)}), ok());
}

// A key the server knows but did not read from the file (a spelling
// mixing '-' and '_', a second spelling beside the one read, a key or a
// section written again) is dropped by a rewrite like an unknown one: the
// reply names each, and start-up warns of them before any rewrite.
TEST(AdminConfig, ReplyNamesKnownKeysTheReadPassedOver) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const std::string path = server.process().dir() + "/config.yaml";
  const std::string original = configFile(server);
  // `extra` goes in as the first line of section `section`, or at the end
  // for the top level (section empty), after the keys read.
  auto with = [&](std::string_view section, std::string_view extra) {
    std::string text = original;
    if (section.empty()) return text + std::string(extra);
    const std::string head = std::string(section) + ":\n";
    const size_t at = text.find(head);
    EXPECT_NE(at, std::string::npos) << section;
    return text.insert(at + head.size(), extra);
  };
  // `left` appears `times` in the rewritten file.
  struct Case {
    std::string what, section, extra, says, left;
    size_t times;
  };
  const std::vector<Case> cases = {
      {"mixed spelling", "durability", "  flush-interval_in_ms: 5\n",
       "('durability.flush-interval_in_ms': a spelling mixing '-' and '_', which is not read)",
       "flush-interval_in_ms", 0},
      {"second spelling", "", "max-sessions: 5\n",
       "('max-sessions': beside 'max_sessions', which is read)", "max-sessions", 0},
      {"repeated key", "limits", "  max_batch_size: 5\n",
       "('limits.max_batch_size': written again; the first one is read)", "max_batch_size", 1},
      {"repeated section", "", "file_sizes:\n  vlog: 5\n",
       "('file_sizes': written again; the first one is read)", "\nfile_sizes:", 1},
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orv_test::writeFile(path, with(c.section, c.extra));
    const Answer a = server.admin(aop::SetConfig{sectionDoc("gc", "dead_ratio", 41)});
    ASSERT_EQ(a.status, 0) << a;
    EXPECT_NE(a.data.find("config.yaml was rewritten without the keys it did not read " + c.says),
              std::string::npos)
        << a;
    EXPECT_EQ(count(configFile(server), c.left), c.times) << configFile(server);
  }
  // Beside keys the server does not know, each kind named in one reply.
  orv_test::writeFile(path, with("", "max-sessions: 5\nflavour: mint\nport: 1\n"));
  const Answer all = server.admin(aop::SetConfig{sectionDoc("gc", "dead_ratio", 42)});
  ASSERT_EQ(all.status, 0) << all;
  EXPECT_NE(all.data.find("rewritten without the keys the server does not know ('flavour') and "
                          "the keys it did not read ('max-sessions': beside 'max_sessions', "
                          "which is read; 'port': written again; the first one is read)"),
            std::string::npos)
      << all;

  // Read at start: named in a warning, the values read kept.
  orv_test::writeFile(path, with("", "max-sessions: 5\n"));
  ASSERT_TRUE(server.restart());
  EXPECT_TRUE(server.process().waitForLog(
      "config.yaml: the server passes over the keys it did not read ('max-sessions': beside "
      "'max_sessions', which is read)"))
      << server.process().logText();
  const Answer shown = server.admin(aop::GetConfig{});
  auto running = bson::BsonDocument::init(shown.data);
  ASSERT_TRUE(running);
  auto sessions = common::config_yaml_reader::parse(original);
  ASSERT_TRUE(sessions);
  EXPECT_EQ(running->getInt64("max_sessions").value().value_or(-1),
            static_cast<int64_t>(sessions->max_sessions));
}

TEST(AdminConfig, ReadersNeverSeeAHalfChangedConfiguration) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  // Long texts, so a reader racing an unguarded change would copy freed or
  // half-written bytes.
  const std::string a(4000, 'a'), b(4000, 'b');
  auto change = [](const std::string& dir) {
    bson::BsonDocument d;
    (void)d.putString("backup_dir", dir);
    return d.release();
  };
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  wire_test::WireClient c = server.connect();
  ASSERT_EQ(answerOf(c.login("admin", wire_test::defaultAdminKey())).status, 0);
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      if (answerOf(c.callAdmin(aop::SetConfig{change(i % 2 ? a : b)})).status == 0) ++changes;
    }
  });
  while (changes == 0) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) {
    const Answer got = server.admin(aop::GetConfig{});
    ASSERT_EQ(got.status, 0);
    auto doc = bson::BsonDocument::init(got.data);
    ASSERT_TRUE(doc);
    const std::string dir(doc->getString("backup_dir").value().value_or(""));
    EXPECT_TRUE(dir == a || dir == b) << dir.size();
  }
  stop = true;
  writer.join();
  EXPECT_GT(changes.load(), 1);
}

TEST(AdminMode, SetModeReportsOldAndNewAndGatesOperations) {
  AdminServer server;
  ASSERT_TRUE(server.started());
  const std::string key = server.insert("t", wire_test::makeDoc("x", 1));
  EXPECT_EQ(server.admin(aop::SetMode{false}),
            ok("{\"mode\":\"offline\",\"previous\":\"online\"}"));
  EXPECT_EQ(server.admin(aop::SetMode{false}),
            ok("{\"mode\":\"offline\",\"previous\":\"offline\"}"));
  EXPECT_TRUE(server.process().waitForLog("Operation mode changed: online \u2192 offline"));

  // Offline: what changes or moves data is refused by the gate...
  const std::string dir = server.process().dir();
  const std::string backup_dir = dir + "/bk";
  bson::BsonDocument transfer;
  ASSERT_TRUE(transfer.putString("manifest", "store: t\n"));
  const aop::Operation refused[] = {
      aop::Drop{op::DocType::Store, "t"}, aop::RegenerateKey{"admin"},
      aop::UpdateUser{"admin", 0},        aop::Backup{backup_dir},
      aop::Export{transfer.data()},       aop::Import{transfer.data()},
  };
  for (const auto& o : refused) EXPECT_EQ(server.admin(o), kOffline);
  EXPECT_EQ(server.data(op::Read{"t", wire_test::parseKeyText(key)}), kOffline);
  // ...while inspection and maintenance pass.
  EXPECT_EQ(server.admin(aop::Ping{}), ok());
  EXPECT_EQ(server.admin(aop::GetConfig{}).status, 0);
  EXPECT_EQ(server.admin(aop::Stats{op::StatsTag::GcStats}).status, 0);
  EXPECT_EQ(server.admin(aop::Vlogs{}).status, 0);
  const Answer collected = server.admin(aop::Collect{});
  EXPECT_EQ(collected.status, 0);
  EXPECT_EQ(renderBson(collected.data), "{\"collected\":int32 0}");

  EXPECT_EQ(server.admin(aop::SetMode{true}), ok("{\"mode\":\"online\",\"previous\":\"offline\"}"));
  EXPECT_EQ(server.admin(aop::Collect{}),
            errorAnswer(op::Status::invalid_request, 1300, "invalid_request",
                        "garbage collection can only run in offline mode - run .offline first, "
                        "then retry"));
  EXPECT_EQ(server.admin(aop::Restore{dir + "/none", dir + "/target"}),
            errorAnswer(op::Status::invalid_request, 1300, "invalid_request",
                        "restore can only run in offline mode - run .offline first, then retry "
                        ".restore"));
  EXPECT_NE(server.read("t", key), "");

  // The mode is not kept: every start is online.
  ASSERT_EQ(server.admin(aop::SetMode{false}).status, 0);
  ASSERT_TRUE(server.restart());
  EXPECT_NE(server.read("t", key), "");
}

TEST(AdminRole, PromoteAndDemotePersist) {
  wire_test::ServerSettings settings;
  settings.extra_yaml = "replica:\n  enabled: true\n  address: \"127.0.0.1\"\n  port: 1\n";
  AdminServer server(settings);
  ASSERT_TRUE(server.started());
  auto role = [&] {
    const Answer got = server.admin(aop::GetConfig{});
    auto doc = bson::BsonDocument::init(got.data);
    if (!doc) return std::string("?");
    auto replica = doc->getDocument("replica").value();
    const bool enabled = replica ? replica->getBool("enabled").value().value_or(false) : false;
    return std::string(doc->getString("service_type").value().value_or("?")) +
           (enabled ? " replicating" : "");
  };
  EXPECT_EQ(role(), "standalone replicating");
  EXPECT_EQ(server.admin(aop::Promote{}), ok());
  EXPECT_EQ(role(), "command replicating");
  EXPECT_TRUE(server.process().waitForLog("node promoted: service_type=command"));
  EXPECT_NE(configFile(server).find("service_type: \"command\""), std::string::npos);

  EXPECT_EQ(server.admin(aop::Demote{}), ok());
  EXPECT_EQ(role(), "query");
  EXPECT_TRUE(
      server.process().waitForLog("node demoted: service_type=query, replica.enabled=false"));
  ASSERT_TRUE(server.restart());
  EXPECT_EQ(role(), "query");
  EXPECT_EQ(server.admin(aop::Promote{}), ok());
  ASSERT_TRUE(server.restart());
  EXPECT_EQ(role(), "command");
}

}  // namespace
