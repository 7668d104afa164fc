// Configuration resolution (file, profiles, environment, flags) and the
// project file, in-process with a scratch HOME.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ctl/src/deploy/app_meta.h"
#include "ctl/src/deploy/config.h"
#include "ctl/src/deploy/service_config.h"
#include "ctl/src/init/common.h"
#include "lib/bson/document.h"
#include "ctl/tests/run_util.h"

namespace ctl_test {
namespace {

using deploy::config::Overrides;

// HOME points at a scratch folder and the VEQ_ variables are cleared around each test, so neither
// the user's own configuration nor a variable set by an earlier test can change a result.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VEQ_SERVER", "VEQ_UID", "VEQ_KEY", "VEQ_PROFILE"}) ::unsetenv(v);
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // The tests set these variables in the process itself, so they are cleared again for whatever
    // test runs next in this program.
    for (const char* v : {"VEQ_SERVER", "VEQ_UID", "VEQ_KEY", "VEQ_PROFILE"}) ::unsetenv(v);
  }
  void writeConfig(const std::string& yaml) { writeText(home_ / ".orvctl/config.yaml", yaml); }
  // Has to match the path the resolver builds from HOME character for character, because error
  // texts and key sources are compared with it as whole strings.
  std::string path() const { return home_.path() + "/.orvctl/config.yaml"; }

  // Resolves and returns "server uid key", or "error <Name>"; stderr in `err`.
  std::string resolve(const Overrides& o, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto r = deploy::config::resolve(o);
    // The capture is ended before either return; gtest allows one stderr capture at a time, so
    // leaving it open would break the next call.
    std::string printed = ::testing::internal::GetCapturedStderr();
    if (err) *err = printed;
    if (!r) return "error " + std::string(utils::errorName(r.error()));
    return r->server + " " + r->uid + " " + r->key;
  }

  TempDir home_;
};

// The gaps matter: dev has no uid and prod has no key, so either profile must take something from
// the top level. The order matters too, since dev is the one used when nothing picks a profile.
constexpr const char* kTwoProfiles =
    "server: http://top:1\n"
    "uid: topuid\n"
    "key: topkey\n"
    "profiles:\n"
    "  - name: dev\n"
    "    server: http://dev:2\n"
    "    key: devkey\n"
    "  - name: prod\n"
    "    server: \"\"\n"
    "    uid: produid\n";

TEST_F(ConfigTest, PrecedenceAcrossFlagsEnvironmentProfileAndFile) {
  Overrides none;
  Overrides key_only;
  key_only.key = "k";
  // There is no config file yet: server and uid come from built-in defaults, while the key has to
  // be given.
  EXPECT_EQ(resolve(key_only), "http://127.0.0.1:2368 admin k");

  writeConfig(kTwoProfiles);
  // No default_profile: the first profile is used, the top level fills in.
  EXPECT_EQ(resolve(none), "http://dev:2 topuid devkey");
  // A profile with an empty server falls back to the top level.
  Overrides prod;
  prod.profile = "prod";
  EXPECT_EQ(resolve(prod), "http://top:1 produid topkey");
  // The environment beats the profile; an empty flag does not hide it.
  ::setenv("VEQ_SERVER", "http://env:3", 1);
  ::setenv("VEQ_KEY", "", 1);
  Overrides empty_server = prod;
  empty_server.server = "";
  // Three sources meet in one result: the server from the environment, the uid from prod, and the
  // key from the top level because prod has none.
  EXPECT_EQ(resolve(empty_server), "http://env:3 produid topkey");
  // Flags beat everything.
  Overrides flags = prod;
  flags.server = "http://flag:4";
  flags.uid = "u";
  flags.key = "fk";
  // VEQ_SERVER is still set here, so this also shows the flag winning over the environment.
  EXPECT_EQ(resolve(flags), "http://flag:4 u fk");
  // VEQ_PROFILE picks a profile; one that is not there is ignored.
  ::unsetenv("VEQ_SERVER");
  ::setenv("VEQ_PROFILE", "prod", 1);
  EXPECT_EQ(resolve(none), "http://top:1 produid topkey");
  ::setenv("VEQ_PROFILE", "nope", 1);
  EXPECT_EQ(resolve(none), "http://top:1 topuid topkey");
  ::unsetenv("VEQ_PROFILE");
  // A first profile without a name is still the one used.
  writeConfig("uid: topuid\nprofiles:\n  - server: http://anon:5\n    key: anonkey\n");
  EXPECT_EQ(resolve(none), "http://anon:5 topuid anonkey");
}

// A refused key is named by where it came from, and a fingerprint that
// tells keys apart without showing them.
TEST_F(ConfigTest, TheKeysSourceIsKnown) {
  writeConfig(kTwoProfiles);
  Overrides flag;
  flag.key = "fk";
  Overrides prod;
  prod.profile = "prod";
  // Each row takes away the stronger source of the row before: flag over environment, then
  // environment over file. The last row names the file alone, because prod has no key and the
  // top-level one is used.
  const struct {
    const Overrides* o;
    const char* env_key;
    std::string source;
  } cases[] = {
      {&flag, "ek", "--key"},
      {&prod, "ek", "VEQ_KEY"},
      {&prod, nullptr, path()},
  };
  for (const auto& c : cases) {
    // A variable outlives its loop pass, so a row without one has to clear what the row before it
    // set.
    if (c.env_key) ::setenv("VEQ_KEY", c.env_key, 1); else ::unsetenv("VEQ_KEY");
    auto r = deploy::config::resolve(*c.o);
    ASSERT_TRUE(r) << c.source;
    EXPECT_EQ(r->key_source, c.source);
  }
  ::unsetenv("VEQ_KEY");
  // With no overrides the first profile is used, and dev has a key of its own, so the source names
  // the profile as well as the file.
  auto dev = deploy::config::resolve({});
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->key_source, "profile 'dev' in " + path());

  const std::string f = deploy::config::keyFingerprint("devkey");
  EXPECT_EQ(f.size(), 8u);
  // Finding no character outside this set means all eight are lowercase hex digits.
  EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos) << f;
  EXPECT_NE(f, deploy::config::keyFingerprint("devkey2"));
}

TEST_F(ConfigTest, DefaultProfileSpellingsAndMissingProfiles) {
  writeConfig(std::string("default-profile: prod\n") + kTwoProfiles);
  // The hyphenated spelling is honoured: had it been ignored, the first profile would have given
  // the dev server and key.
  EXPECT_EQ(resolve({}), "http://top:1 produid topkey");
  writeConfig(std::string("default_profile: gone\n") + kTwoProfiles);
  // A default that names no existing profile is passed over quietly, leaving the top-level values
  // and not those of dev.
  EXPECT_EQ(resolve({}), "http://top:1 topuid topkey");

  Overrides o;
  o.profile = "gone";
  std::string err;
  // The same missing name is an error when asked for through the overrides. The message then lists
  // the profiles in file order.
  EXPECT_EQ(resolve(o, &err), "error InvalidConfig");
  EXPECT_EQ(err, "Error: profile 'gone' not found in " + path() +
                     ".\nAvailable profiles:\n  - dev\n  - prod\n");
}

TEST_F(ConfigTest, BadFilesAndTheMissingKeyHelp) {
  struct Case {
    std::string yaml, err;
  };
  // The first four are readable YAML of the wrong shape (a mapping for the profile list, a list
  // for a scalar, a list as the root, two documents) and are reported as invalid. The last does
  // not parse at all and gets the other message.
  const std::vector<Case> cases = {
      {"profiles:\n  dev:\n    key: x\n", "Error: invalid " + path() + ": TypeMismatch\n"},
      {"uid: [a, b]\nkey: k\n", "Error: invalid " + path() + ": TypeMismatch\n"},
      {"- a\n- b\n", "Error: invalid " + path() + ": TypeMismatch\n"},
      {"key: a\n---\nkey: b\n", "Error: invalid " + path() + ": TypeMismatch\n"},
      {"key: [unclosed\n", "Error: failed to parse " + path() + ": SyntaxError\n"},
  };
  for (const Case& c : cases) {
    writeConfig(c.yaml);
    std::string err;
    EXPECT_EQ(resolve({}, &err), "error InvalidConfig") << c.yaml;
    EXPECT_EQ(err, c.err) << c.yaml;
  }

  writeConfig("server: http://x:1\n");
  ::setenv("VEQ_KEY", "", 1);
  std::string err;
  // The file supplies a server but no key, and a key has no default, so the full help text is
  // printed.
  EXPECT_EQ(resolve({}, &err), "error InvalidConfig");
  EXPECT_EQ(err,
            "Error: 'key' is required but not found.\n\n"
            "Set it via one of:\n"
            "  --key <api-key>            (CLI flag, takes precedence)\n"
            "  VEQ_KEY=<api-key>          (env var)\n"
            "  " + path() + "\n"
            "\nExample config file:\n"
            "  mkdir -p ~/.orvctl\n"
            "  cat > ~/.orvctl/config.yaml <<EOF\n"
            "  server: http://127.0.0.1:2368\n"
            "  uid: admin\n"
            "  key: <your-api-key>\n"
            "  EOF\n");

  ::unsetenv("HOME");
  // Without HOME the path becomes relative to the current folder. This comes last in the test
  // because nothing after it could find the scratch file; SetUp sets HOME again.
  EXPECT_EQ(deploy::config::defaultPath(), "./.orvctl/config.yaml");
}

TEST(AppMeta, LoadAt) {
  TempDir d;
  struct Case {
    std::string yaml, result, err;
  };
  // The "@" in an expected message stands for the file's path, which is known only at run time.
  const std::vector<Case> cases = {
      {"name: shop\ndescription: A shop\n", "shop|A shop", ""},
      {"name: shop\n", "shop|", ""},
      {"description: x\n", "InvalidYaml", "Error: 'name' not found in @\n"},
      {"name: shop\ndescription:\n  a: b\n", "InvalidYaml", "Error: invalid @: TypeMismatch\n"},
      {"name: [x\n", "InvalidYaml", "Error: failed to parse @: SyntaxError\n"},
  };
  const std::string file = d / "app.yaml";
  for (const Case& c : cases) {
    writeText(file, c.yaml);
    ::testing::internal::CaptureStderr();
    auto m = deploy::app_meta::loadAt(file);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Folds both outcomes into one string: "name|description" on success, so a missing description
    // shows as "shop|", or the error's name.
    std::string got = m ? m->name + "|" + m->description : std::string(utils::errorName(m.error()));
    EXPECT_EQ(got, c.result) << c.yaml;
    std::string want = c.err;
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, file);
    EXPECT_EQ(err, want) << c.yaml;
  }
  // A file that is not there has its own error, so a caller can tell it from one that is there but
  // unusable.
  auto missing = deploy::app_meta::loadAt(d / "nope.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), utils::Error::FileNotFound);
}

TEST(ServiceConfig, RuntimeSettingsLeaveTheWorkbenchsKeysAlone) {
  // The input is the manifest that init generates, so a changed value in that template has to be
  // changed in the table below too.
  auto bytes = deploy::service_config::runtimeSettings(init::common::serviceManifest("api"));
  ASSERT_TRUE(bytes.has_value());
  auto doc = bson::BsonDocument::init(*bytes);
  ASSERT_TRUE(doc.has_value());
  // Gives a value as text with a type prefix, so the number 128 ("i:128") cannot pass for the
  // string "128" ("s:128"). A failed lookup and a missing value both read "<absent>".
  auto field = [&](const std::string& path) -> std::string {
    auto v = doc->getNestedField(path);
    if (!v || !v->has_value()) return "<absent>";
    const bson::Value& x = **v;
    if (auto s = x.getIf<std::string_view>()) return "s:" + std::string(*s);
    if (auto i = x.getIf<int64_t>()) return "i:" + std::to_string(*i);
    if (auto b = x.getIf<bool>()) return *b ? "b:true" : "b:false";
    return "<other>";
  };
  // Keys are left out one by one, not by section: replica.port is absent while
  // replica.sync_interval_ms beside it stays, and wasm.http.port is absent while wasm.http.host
  // stays.
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"name", "<absent>"},
      {"address", "<absent>"},
      {"service_type", "<absent>"},
      {"tls", "<absent>"},
      {"max_sessions", "i:128"},
      {"buffers.memtable", "i:16777216"},
      {"durability.enabled", "b:true"},
      {"durability.log_archive.dest_path", "s:"},
      {"logging.level", "s:info"},
      {"logging.path", "<absent>"},
      {"replica.enabled", "<absent>"},
      {"replica.port", "<absent>"},
      {"replica.address", "<absent>"},
      {"replica.sync_interval_ms", "i:5000"},
      {"wasm.enabled", "b:true"},
      {"wasm.http.port", "<absent>"},
      {"wasm.http.host", "s:0.0.0.0"},
      {"wasm.http.max_connections", "i:10000"},
  };
  for (const auto& [path, want] : expect) EXPECT_EQ(field(path), want) << path;

  // Quotes keep a scalar a string: "12" does not become a number nor 'true' a boolean. The null
  // written as ~ yields no value.
  auto quoted = deploy::service_config::runtimeSettings("cache:\n  capacity: \"12\"\n  enabled: 'true'\n  x: ~\n");
  ASSERT_TRUE(quoted.has_value());
  auto q = bson::BsonDocument::init(*quoted);
  ASSERT_TRUE(q.has_value());
  auto cache = q->getDocument("cache");
  // The lookup can fail and the field can be missing, so both layers are checked before the double
  // dereference below.
  ASSERT_TRUE(cache.has_value() && cache->has_value());
  EXPECT_EQ(*(*cache)->getString("capacity"), std::optional<std::string_view>("12"));
  EXPECT_EQ(*(*cache)->getString("enabled"), std::optional<std::string_view>("true"));
  EXPECT_FALSE((*cache)->getField("x")->has_value());

  auto bad = deploy::service_config::runtimeSettings("- a\n");
  // The root has to be a mapping; a list is refused with an error instead of giving empty
  // settings.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), utils::Error::TypeMismatch);
}

}  // namespace
}  // namespace ctl_test
