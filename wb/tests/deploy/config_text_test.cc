// The text rewrites and small codecs of the deployment routes: service
// configuration on deploy, module enabling, replica configuration, form
// encoding, reply ports, Base64, upload paths and the module front ports
// a set-config gives.

#include <gtest/gtest.h>

#include "lib/bson/document.h"
#include "wb/src/api/app_upload.h"
#include "wb/src/api/config_yaml.h"
#include "wb/src/api/deploy.h"
#include "wb/src/api/deploy_config.h"
#include "wb/src/api/service_ports.h"

namespace {

using api::deploy_config::enableWasm;
using api::deploy_config::rewriteServiceConfig;
using api::deploy_config::ServiceRewrite;
using api::deploy_config::transformConfigForQuery;

// The replica port is the service port plus one: 24002 gives 24003. The replica's enabled line is
// changed in place, while its old port and address lines are dropped and written anew at the end
// of the section. Settings such as sync_interval_ms and the http host stay where they were.
TEST(DeployConfig, CommandServiceWorkedExample) {
  const std::string in =
      "name: old\n"
      "replica:\n"
      "  enabled: false\n"
      "  sync_interval_ms: 100\n"
      "  address: \"10.0.0.9\"\n"
      "  port: 1\n"
      "wasm:\n"
      "  enabled: true\n"
      "  http:\n"
      "    host: \"127.0.0.1\"\n"
      "    port: 0\n";
  const std::string out = rewriteServiceConfig(
      in, ServiceRewrite{true, 24002, 3001, "/d/apps/a/services/s", "s.db.command", "127.0.0.2"});
  // The blank line before the appended port comes from the input's own final newline. The old name
  // line is gone from the top, and the managed top-level keys follow at the end.
  EXPECT_EQ(out,
            "replica:\n"
            "  enabled: true\n"
            "  sync_interval_ms: 100\n"
            "  port: 24003\n"
            "  address: \"127.0.0.2\"\n"
            "wasm:\n"
            "  enabled: true\n"
            "  http:\n"
            "    host: \"127.0.0.1\"\n"
            "    port: 3001\n"
            "\n"
            "port: 24002\n"
            "base_dir: \"/d/apps/a/services/s\"\n"
            "name: \"s.db.command\"\n");
}

// The keys the workbench owns, read back through the server's YAML reader.
std::optional<std::string> rewriteProblem(const std::string& in, bool command,
                                          std::string* out = nullptr) {
  // Service port 24000 means that a command service must read back 24001 as its replica port
  // below.
  const ServiceRewrite r{command, 24000, 3000, "/b", "n", "127.0.0.1"};
  // The rewrite fills this list and the check takes it along with both texts, so the two calls
  // must use the same input.
  std::vector<size_t> touched;
  const std::string text = rewriteServiceConfig(in, r, &touched);
  if (out != nullptr) *out = text;
  std::vector<api::config_yaml::ManagedKey> keys = {
      {{"name"}, "n"}, {{"port"}, "24000"}, {{"base_dir"}, "/b"}, {{"wasm", "http", "port"}, "3000"}};
  // Only a command service has its replica section set by the workbench. A standalone one keeps
  // its own, so expecting these values there would refuse a correct rewrite.
  if (command) {
    keys.push_back({{"replica", "enabled"}, "true"});
    keys.push_back({{"replica", "port"}, "24001"});
    keys.push_back({{"replica", "address"}, "127.0.0.1"});
  }
  // No value means that the rewrite was accepted; otherwise the text is the reason for the
  // refusal.
  return api::config_yaml::checkRewrite(in, touched, text, keys);
}

// Outputs are compared byte for byte, which fixes the order and indentation of added lines; the
// YAML check afterwards confirms that the same text also reads back with the right values.
TEST(DeployConfig, RewriteCases) {
  struct Case {
    const char* what;
    std::string in;
    bool command;
    std::string out;
  };
  // The leading newline ends the last kept line, because these inputs have no final newline of
  // their own. In the first case nothing is kept, so its output begins with an empty line and then
  // the added wasm section.
  const std::string tail = "\nport: 24000\nbase_dir: \"/b\"\nname: \"n\"\n";
  const Case cases[] = {
      {"only removed lines", "name: x\nbase_dir: y\nport: 5", false,
       "\nwasm:\n  http:\n    port: 3000" + tail},
      {"standalone keeps its replica section", "replica:\n  enabled: false\n  port: 7\nwasm:\n"
       "  http:\n    port: 1", false,
       "replica:\n  enabled: false\n  port: 7\nwasm:\n  http:\n    port: 3000" + tail},
      {"command without replica gets one, http kept in wasm", "wasm:\n  enabled: true", true,
       "wasm:\n  enabled: true\n  http:\n    port: 3000\nreplica:\n  enabled: true\n"
       "  port: 24001\n  address: \"127.0.0.1\"" + tail},
      {"replica section last gets port and address inside", "wasm:\n  http:\n    port: 9\n"
       "replica:\n  enabled: false", true,
       "wasm:\n  http:\n    port: 3000\nreplica:\n  enabled: true\n  port: 24001\n"
       "  address: \"127.0.0.1\"" + tail},
      {"port directly under wasm is copied", "wasm:\n  port: 5\n  http:\n    port: 1", false,
       "wasm:\n  port: 5\n  http:\n    port: 3000" + tail},
      {"a top-level port right after a section is the server's and goes; a wasm section "
       "without http gets it where the section ends",
       "wasm:\n  enabled: false\nport: 5\ncache:\n  enabled: true", false,
       "wasm:\n  enabled: false\n  http:\n    port: 3000\ncache:\n  enabled: true" + tail},
      {"a top-level port right after the replica section goes too", "replica:\n  enabled: false\n"
       "port: 5", true,
       "replica:\n  enabled: true\n  port: 24001\n  address: \"127.0.0.1\"\nwasm:\n  http:\n"
       "    port: 3000" + tail},
      {"windows line ends are matched and kept", "wasm:\r\n  http:\r\n    port: 1\r\nname: z\r",
       false, "wasm:\r\n  http:\r\n    port: 3000" + tail},
  };
  for (const Case& c : cases) {
    // The replica address is left to its default here, which the command cases expect to be
    // 127.0.0.1.
    EXPECT_EQ(rewriteServiceConfig(c.in, ServiceRewrite{c.command, 24000, 3000, "/b", "n"}),
              c.out)
        << c.what;
    // (A text ending in a lone carriage return is refused: YAML ends a line there.)
    if (!c.in.ends_with('\r')) {
      // rewriteProblem uses the same ports, base folder and name as the call above, so it checks
      // the very text that was just compared.
      EXPECT_EQ(rewriteProblem(c.in, c.command), std::nullopt) << c.what;
    }
  }
}

// The folder a service's exports, imports, backups and restores are held
// to is the workbench's to set: a posted one, however spelt, gives way to
// it on a service and on a query node alike, and the server reads back
// exactly that folder; a key of that name inside a section is another
// setting and stays.
TEST(DeployConfig, ExchangeFolderIsTheWorkbenchs) {
  const std::string folder = "/d/backups/s";
  // The first two spell the top-level key differently, with an underscore or with quotes, a hyphen
  // and a space before the colon. The third has it inside wasm, where it must survive.
  const std::string posted[] = {
      "exchange_dir: /d\nwasm:\n  http:\n    port: 1\n",
      "\"exchange-dir\" : \"/d/services/other\"\nwasm:\n  http:\n    port: 1\n",
      "wasm:\n  http:\n    port: 1\n  exchange_dir: kept\n",
  };
  for (const std::string& in : posted) {
    SCOPED_TRACE(in);
    ServiceRewrite r{false, 24000, 3000, "/b", "s", "127.0.0.1"};
    // Where this member is not set, as in the exact outputs of RewriteCases, no exchange_dir line
    // is written at all.
    r.exchange_dir = folder;
    std::vector<size_t> touched;
    const std::string service = rewriteServiceConfig(in, r, &touched);
    const std::vector<api::config_yaml::ManagedKey> keys = {{{"name"}, "s"},
                                                            {{"port"}, "24000"},
                                                            {{"base_dir"}, "/b"},
                                                            {{"wasm", "http", "port"}, "3000"},
                                                            {{"exchange_dir"}, folder}};
    EXPECT_EQ(api::config_yaml::checkRewrite(in, touched, service, keys), std::nullopt)
        << service;
    EXPECT_TRUE(service.ends_with("name: \"s\"\nexchange_dir: \"" + folder + "\"\n")) << service;
    // Both sides are true only for the third input, so the nested key must stay there and nothing
    // of that kind may appear for the others.
    EXPECT_EQ(service.find("exchange_dir: kept") != std::string::npos,
              in.find("kept") != std::string::npos);

    std::vector<size_t> query_touched;
    // The query node listens on 24001 and is given the command node's address and port 24000 to
    // point its replica section at.
    const std::string query = api::deploy_config::transformConfigForQuery(
        in, {"127.0.0.1", 24000, 24001, "/q", "", folder}, &query_touched);
    const api::config_yaml::ManagedKey query_keys[] = {{{"service_type"}, "query"},
                                                       {{"port"}, "24001"},
                                                       {{"base_dir"}, "/q"},
                                                       {{"exchange_dir"}, folder}};
    // These keys may change without a fixed value being expected. Without this list, the check
    // would refuse a text whose replica section was rewritten, since it allows changes only to
    // settings the rewrite owns.
    const std::string_view owned[] = {"replica.enabled", "replica.address", "replica.port"};
    EXPECT_EQ(api::config_yaml::checkRewrite(in, query_touched, query, query_keys, owned),
              std::nullopt)
        << query;
  }
}

// A text that gives the admin user no key gets the deploy's, inside its
// security section at that section's indentation (or in a new one); a text
// that gives one keeps it. The server must read back exactly the key added.
TEST(DeployConfig, AdminKeyIsAddedOnlyWhereTheTextGivesNone) {
  struct Case {
    const char* what;
    std::string in;
    bool added;
    std::string want_line;  // the security lines the output must hold
  };
  // The added key follows the section's own indentation, four spaces in the third case. In the
  // second, the expected text runs on to "wasm:", so the key must come before the next section and
  // not at the end of the text. A security key nested under tls does not count, so a new top-level
  // section is made.
  const Case cases[] = {
      {"no security section", "wasm:\n  http:\n    port: 1", true,
       "security:\n  admin_default_key: \"K1\"\n"},
      {"security section in the middle", "security:\n  max_failed_attempts: 5\nwasm:\n  enabled: true",
       true, "security:\n  max_failed_attempts: 5\n  admin_default_key: \"K1\"\nwasm:"},
      {"security section last, four-space indent", "security:\n    max_failed_attempts: 5", true,
       "security:\n    max_failed_attempts: 5\n    admin_default_key: \"K1\"\n"},
      {"a key of its own is kept", "security:\n  \"admin_default_key\": \"mine\"", false,
       "security:\n  \"admin_default_key\": \"mine\"\n"},
      {"a nested security key is not the section", "tls:\n  security:\n    x: 1", true,
       "security:\n  admin_default_key: \"K1\"\n"},
  };
  for (const Case& c : cases) {
    bool added = false;
    // The rewrite reports through the last argument whether it put "K1" in, since a text that has
    // its own key leaves the deploy's key unused.
    ServiceRewrite r{false, 24000, 3000, "/b", "n", "127.0.0.1", "K1", &added};
    std::vector<size_t> touched;
    const std::string out = rewriteServiceConfig(c.in, r, &touched);
    EXPECT_EQ(added, c.added) << c.what;
    EXPECT_NE(out.find(c.want_line), std::string::npos) << c.what << "\n" << out;
    std::vector<api::config_yaml::ManagedKey> keys = {
        {{"name"}, "n"}, {{"port"}, "24000"}, {{"base_dir"}, "/b"}, {{"wasm", "http", "port"}, "3000"}};
    // A key that the text brought itself is not listed as managed, so the check compares it with
    // the input and would refuse a change to it.
    if (added) keys.push_back({{"security", "admin_default_key"}, "K1"});
    EXPECT_EQ(api::config_yaml::checkRewrite(c.in, touched, out, keys), std::nullopt)
        << c.what << "\n" << out;
  }
}

TEST(DeployConfig, InsertedValuesAreQuotedSoTheyCannotAddKeys) {
  // The folder holds a quote and a line break followed by "port: 1". Written raw, it would close
  // the value and start a second port line; escaped as \" and \x0A it stays a single value on one
  // line.
  const std::string out = rewriteServiceConfig(
      "wasm:\n  http:\n    port: 1", ServiceRewrite{false, 24000, 3000, "/a\"\nport: 1", "n"});
  EXPECT_NE(out.find("base_dir: \"/a\\\"\\x0Aport: 1\"\n"), std::string::npos) << out;
  EXPECT_EQ(api::deploy_config::yamlQuote("a\\b\"c"), "\"a\\\\b\\\"c\"");
}

// Every spelling of a managed key that the server's reader takes for that
// key is replaced, so the server reads the workbench's value and no other.
TEST(DeployConfig, EverySpellingOfAManagedKeyIsReplaced) {
  const std::string http = "wasm:\n  http:\n    port: 0\n";
  const std::string cases[] = {
      "\"base_dir\": \"/elsewhere\"\n" + http,
      "'base_dir' : /elsewhere\n" + http,
      "base-dir: /elsewhere\n" + http,
      "\"base\\x5fdir\": /elsewhere\n" + http,
      "\"\\u0062ase_dir\": /elsewhere\n" + http,
      "\"port\": 1\n\"name\": other\n" + http,
      "port   : 1\nname\t: other\n" + http,
      "\xEF\xBB\xBFname: other\n" + http,
      "wasm:\n  http:\n    \"port\": 9\n",
      "wasm:\n    http:\n        port : 9\n",
      "replica:\n  \"enabled\": false\n  'port': 5\n  \"address\" : \"10.9.9.9\"\n" + http,
      "replica:\n    enabled: false\n    port: 5\n" + http,
      "name: x\r\n\"port\": 1\r\n" + http,
  };
  for (const std::string& in : cases) {
    for (const bool command : {false, true}) {
      std::string out;
      EXPECT_EQ(rewriteProblem(in, command, &out), std::nullopt) << in << "\n---\n" << out;
      EXPECT_EQ(out.find("elsewhere"), std::string::npos) << out;
      EXPECT_EQ(out.find("other"), std::string::npos) << out;
      // The new ports cannot match this: in ": 24001" the final 1 does not directly follow the
      // colon and space.
      EXPECT_EQ(out.find(": 1\n"), std::string::npos) << out;
    }
  }
}

// A text whose managed keys the line rules cannot replace safely is refused
// with the reason.
TEST(DeployConfig, TextThatCannotBeRewrittenSafelyIsRefused) {
  struct Case {
    std::string in;
    std::string reason;
  };
  const std::string http = "wasm:\n  http:\n    port: 0\n";
  // An explicit "?" key, an anchor or a tag is not recognised by the line rules, so the old entry
  // stays beside the appended one and the key is there twice. A value on the following line would
  // be left without its key. In the quoted address, the second line only looks like a name key.
  // The inline {port: 1} leads to a second http section.
  const Case cases[] = {
      {"? base_dir\n: /elsewhere\n" + http, "\"base_dir\" is written 2 times"},
      {"&a base_dir: /elsewhere\n" + http, "\"base_dir\" is written 2 times"},
      {"!!str port: 1\n" + http, "\"port\" is written 2 times"},
      {"base_dir:\n  /elsewhere\n" + http, "the entry at line 1 goes on over several lines"},
      {"address: \"a\nname: b\"\n" + http, "line 2 looks like a key the workbench sets"},
      {"{base_dir: /elsewhere}\n", "the rewritten text does not read as YAML"},
      {"a: [\n" + http, "line "},
      {"a: 1\n---\nb: 2\n", "more than one document"},
      {"- a\n- b\n", "top level is not a mapping"},
      {"a: 1\rport: 2\n" + http, "other than LF or CRLF"},
      {"wasm:\n  http: {port: 1}\n", "\"wasm.http\" is written 2 times"},
  };
  for (const Case& c : cases) {
    const auto why = rewriteProblem(c.in, false);
    // This must stop the test, as the reason is dereferenced on the next line.
    ASSERT_TRUE(why.has_value()) << c.in;
    EXPECT_NE(why->find(c.reason), std::string::npos) << c.in << "\n" << *why;
  }
}

TEST(DeployConfig, EnableWasmTouchesOnlyTheWasmSection) {
  // No value in out means that there is nothing to change. That covers both a section that is
  // already enabled and a text with no wasm section, so the result alone does not tell them apart.
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::string> out;
  };
  // In the second case four lines say "enabled: false", and only the one directly under wasm
  // changes; those of tls, wasm.http and replica stay. A missing line is added right below
  // "wasm:", ahead of the subsections.
  const Case cases[] = {
      {"disabled becomes enabled", "wasm:\n  enabled: false\n  http:\n    port: 1\n",
       "wasm:\n  enabled: true\n  http:\n    port: 1\n"},
      {"later sections and subsections stay",
       "tls:\n  enabled: false\nwasm:\n  http:\n    enabled: false\n  enabled: false\n"
       "replica:\n  enabled: false",
       "tls:\n  enabled: false\nwasm:\n  http:\n    enabled: false\n  enabled: true\n"
       "replica:\n  enabled: false"},
      {"missing enabled line is added", "wasm:\n  http:\n    port: 1",
       "wasm:\n  enabled: true\n  http:\n    port: 1"},
      {"already enabled", "wasm:\n  enabled: true\n", std::nullopt},
      {"no wasm section", "tls:\n  enabled: false\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(enableWasm(c.in), c.out) << c.what;
}

TEST(DeployConfig, QueryNodeTransform) {
  // There is a blank line inside the replica section, which must not end it, and a second
  // top-level port right after it, which must go like the first.
  const std::string in =
      "address: \"127.0.0.1\"\n"
      "port: 24000\n"
      "service_type: command\n"
      "replica:\n"
      "  enabled: true\n"
      "\n"
      "  port: 24001\n"
      "  address: \"127.0.0.1\"\n"
      "port: 5\n"
      "base_dir: \"/x\"\n"
      "wasm:\n"
      "  http:\n"
      "    port: 3000";
  const std::string out =
      transformConfigForQuery(in, {"127.0.0.9", 24000, 24001, "/q/services/s", "127.0.0.2"});
  EXPECT_EQ(out,
            "address: \"127.0.0.2\"\n"
            "replica:\n"
            "  enabled: false\n"
            "\n"
            "  port: 24000\n"
            "  address: \"127.0.0.9\"\n"
            "wasm:\n"
            "  http:\n"
            "    port: 3000\n"
            "service_type: \"query\"\n"
            "port: 24001\n"
            "base_dir: \"/q/services/s\"");
}

// The query node's rewrite as the replica route runs it, with its check.
std::optional<std::string> queryRewriteProblem(const std::string& in, std::string* out) {
  std::vector<size_t> touched;
  *out = transformConfigForQuery(in, {"10.0.0.1", 24000, 24001, "/q", ""}, &touched);
  // The replica values are not listed here but as owned keys below: a text without a replica
  // section gets none, so there may be nothing to read back.
  const api::config_yaml::ManagedKey keys[] = {
      {{"service_type"}, "query"}, {{"port"}, "24001"}, {{"base_dir"}, "/q"}};
  const std::string_view owned[] = {"replica.enabled", "replica.address", "replica.port"};
  return api::config_yaml::checkRewrite(in, touched, *out, keys, owned);
}

// Every rewrite keeps the settings it does not manage: the same names
// inside a section or inside a multi-line value are other settings, and
// stay as they are.
TEST(DeployConfig, RewritesKeepSettingsTheyDoNotManage) {
  const std::string http = "wasm:\n  http:\n    port: 0\n";
  struct Case {
    std::string in;
    std::string kept;  // a line the output must still hold
  };
  // Lines under "|" or ">" are text of the value above them, even when they look like "port: 1".
  // In "name:x: 1" the first colon has no space after it, so the key is "name:x" and not name. A
  // standalone service also keeps a replica port such as 7701.
  const Case service[] = {
      {"notes: |\n  port: 1\n  name: x\n" + http, "  port: 1\n  name: x\n"},
      {"replica:\n  port: 7701\n" + http, "  port: 7701\n"},
      {"? replica\n:\n  port: 7701\n" + http, "  port: 7701\n"},
      {"name:x: 1\n" + http, "name:x: 1\n"},
      {"cache:\n  name: c\n  base_dir: d\n" + http, "  name: c\n  base_dir: d\n"},
      {"security:\n  admin_default_key: >\n    Kq9x\n    port: 7\n" + http, "    port: 7\n"},
  };
  for (const Case& c : service) {
    std::string out;
    EXPECT_EQ(rewriteProblem(c.in, false, &out), std::nullopt) << c.in << "\n---\n" << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.in << "\n---\n" << out;
  }
  // In the last row the lines to find are the rewritten ones: enabled becomes false and port 5
  // becomes 24000, both at the section's four-space indentation.
  const Case query[] = {
      {"security:\n  admin_default_key: >\n    Kq9x\n    port: 7\n", "    port: 7\n"},
      {"security:\n  admin_default_key: Kq9x\n   port: 7\n", "   port: 7\n"},
      {"wasm:\n  http:\n    port: 3001\n", "    port: 3001\n"},
      {"cache:\n  service_type: x\n  base_dir: d\n", "  service_type: x\n  base_dir: d\n"},
      {"replica:\n    enabled: true\n    port: 5\n", "    enabled: false\n    port: 24000\n"},
  };
  for (const Case& c : query) {
    std::string out;
    const auto why = queryRewriteProblem(c.in, &out);
    // (A plain value cannot go on with "key: value"; YAML refuses such a
    // text, and so must the check.)
    if (c.in.find("Kq9x\n   port") != std::string::npos) {
      EXPECT_TRUE(why) << out;
      continue;
    }
    EXPECT_EQ(why, std::nullopt) << c.in << "\n---\n" << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.in << "\n---\n" << out;
  }
}

// The check reads both texts with the server's configuration reader: a
// rewrite that changes any setting it does not own is refused, naming the
// setting but never its value; a text the rewrite cannot change safely is
// refused with the reason.
TEST(DeployConfig, CheckComparesEverySettingTheServerReads) {
  const std::string in = "cache:\n  capacity: 10\nsecurity:\n  admin_default_key: \"s3cret\"\n";
  // An array cannot be empty, so it holds one entry that first(0) leaves out again; the check gets
  // an empty list of managed keys.
  const api::config_yaml::ManagedKey none[] = {{{"cache"}, ""}};
  struct Case {
    std::string out;
    std::string reason;
  };
  // Each text stands for a finished rewrite of the input. Leaving out the security section counts
  // as a change just as a new value does. The two rows with "ten" look for two parts of the same
  // message.
  const Case cases[] = {
      {"cache:\n  capacity: 11\nsecurity:\n  admin_default_key: \"s3cret\"\n",
       "the setting \"cache.capacity\""},
      {"cache:\n  capacity: 10\nsecurity:\n  admin_default_key: \"other\"\n",
       "the setting \"security.admin_default_key\""},
      {"cache:\n  capacity: 10\n", "the setting \"security.admin_default_key\""},
      {"cache:\n  capacity: ten\n", "the server cannot read the rewritten settings"},
      // The key at fault is named by its dotted path.
      {"cache:\n  capacity: ten\n", ": the key 'cache.capacity' must hold a whole number"},
      {"cache:\n  capacity: 10\nsecurity:\n", ": the key 'security' must hold a section of keys"},
      // Keys the server's writer once left out are compared and named too.
      {in + "wasm:\n  http:\n    static_dir: \"/srv\"\n", "the setting \"wasm.http.static_dir\""},
      {in + "wasm:\n  http:\n    max_response_bytes_in_flight: 5\n",
       "the setting \"wasm.http.max_response_bytes_in_flight\""},
  };
  for (const Case& c : cases) {
    // With no touched lines and no managed keys, nothing may differ, so each row must give a
    // reason.
    const auto why = api::config_yaml::checkRewrite(in, {}, c.out, std::span(none).first(0));
    ASSERT_TRUE(why) << c.out;
    EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
    // "s3cret" is the admin key in the input. The reason names the setting's path, and the key's
    // value must not travel with it.
    EXPECT_EQ(why->find("s3cret"), std::string::npos) << *why;
  }
  // A YAML comment is not a setting, so adding one changes nothing that the check compares.
  EXPECT_EQ(api::config_yaml::checkRewrite(in, {}, "# same\n" + in, std::span(none).first(0)),
            std::nullopt);

  // The module's route: a "wasm:" inside a quoted value is no section, and
  // a text whose real section the line rules cannot reach is refused.
  const std::string quoted =
      "backup_dir: \"a\nwasm:\n  enabled: false\"\nwasm:\n  enabled: false\n";
  const auto wasm = api::deploy::wasmEnabledConfig(quoted);
  // The streamed text is evaluated only if this expectation fails, which is just when there is a
  // text to print.
  EXPECT_FALSE(wasm.text) << *wasm.text;
  ASSERT_TRUE(wasm.refusal);
  EXPECT_EQ(api::deploy::wasmEnabledConfig("wasm:\n  enabled: false\n").text,
            "wasm:\n  enabled: true\n");
}

TEST(DeployCodecs, FormEncodingReplyPortsAndNames) {
  std::string enc;
  // A space becomes a plus and other reserved characters a percent code: the line break gives %0A,
  // the colon %3A. The four marks -._~ pass unchanged, and a character outside ASCII is encoded
  // byte by byte, here as %C3%A9.
  api::deploy::urlEncode(enc, "a b\n:\"-._~\xC3\xA9");
  EXPECT_EQ(enc, "a+b%0A%3A%22-._~%C3%A9");

  struct PortCase {
    const char* body;
    uint16_t want;
  };
  // Zero means that the reply gives no usable port: it is missing, quoted, negative or above
  // 65535. Cut down to 16 bits, 70000 would otherwise pass as port 4464.
  const PortCase ports[] = {{"{\"success\":true,\"port\":24001}", 24001},
                            {"{\"success\":true}", 0},
                            {"{\"port\": 7 ,\"x\":1}", 7},
                            {"{\"port\":\"7\"}", 0},
                            {"{\"port\":-1}", 0},
                            {"{\"port\":70000}", 0}};
  for (const PortCase& c : ports) EXPECT_EQ(api::deploy::portFromReply(c.body), c.want) << c.body;

  // Only a name ending in "command" is turned into its query counterpart; another name comes back
  // unchanged, so the caller cannot assume that the two differ.
  EXPECT_EQ(api::deploy::replicaName("shop.db.command"), "shop.db.query");
  EXPECT_EQ(api::deploy::replicaName("shop.db.main"), "shop.db.main");
}

// What a deploy waits on and reports: the address the new server is
// probed at, and the first error line of its start-up log.
TEST(DeployCodecs, ListenAddressAndStartFailureReason) {
  const std::pair<const char*, const char*> addresses[] = {
      {"port: 1\naddress: \"127.0.0.2\"\n", "127.0.0.2"},
      {"address: 10.1.2.3\r\n", "10.1.2.3"},
      {"address: \"0.0.0.0\"\n", "127.0.0.1"},
      {"replica:\n  address: \"127.0.0.9\"\n", "127.0.0.1"},
      {"", "127.0.0.1"}};
  for (const auto& [text, want] : addresses) {
    EXPECT_EQ(api::deploy::listenAddress(text), want) << text;
  }
  // The first ERROR line wins, without its bracketed prefix and any carriage return, so the later
  // "AddressInUse" line is not used. A log with only warnings gives an empty reason.
  const std::pair<const char*, const char*> logs[] = {
      {"[1][ INFO][main] Starting Orvane....\n[2][ERROR][main] Server error: error.AddressInUse\n"
       "[3][ERROR][default] AddressInUse\n",
       "Server error: error.AddressInUse"},
      {"[1][ERROR][main] Failed to load config: error.StructFieldMissing\r\n",
       "Failed to load config: error.StructFieldMissing"},
      {"[1][ WARN][main] only a warning\n", ""},
      {"", ""}};
  for (const auto& [text, want] : logs) {
    EXPECT_EQ(api::deploy::startFailureReason(text), want) << text;
  }
}

TEST(DeployCodecs, Base64IsStrict) {
  // The expected bytes start with a zero, so the string needs an explicit length; without it, it
  // would end at once and compare as empty.
  EXPECT_EQ(api::deploy::decodeBase64("AGFzbQEAAAA="), std::string("\0asm\1\0\0\0", 8).substr(0, 8));
  EXPECT_EQ(api::deploy::decodeBase64("AGFz"), std::string("\0as", 3));
  EXPECT_EQ(api::deploy::decodeBase64(""), "");
  // Refused are a length that is not a multiple of four, padding in the wrong place or too much of
  // it, and a character outside the alphabet. "AGF=" and "AB==" look well formed, but their last
  // letter carries bits that belong to no byte: F is 000101, and its final two bits would have to
  // be zero.
  for (const char* bad : {"AGF", "AG=z", "A===", "AGF*", "AGF=", "AB=="}) {
    EXPECT_FALSE(api::deploy::decodeBase64(bad)) << bad;
  }
}

TEST(DeployCodecs, UploadPathsStayInsideThePublicFolder) {
  for (const char* ok : {"index.html", "css/site.css", "a/b/c d.txt"}) {
    EXPECT_TRUE(api::app_deploy::isSafeRelativePath(ok)) << ok;
  }
  // Two dots are refused wherever they stand, even in "x..y", which does not climb a folder. Empty
  // and single-dot parts are refused too, as are control characters, since a line break in a path
  // would start a new line wherever the path is printed.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/", "a\\b",
                          "x..y", "a\n[ERROR][api_app_deploy] FORGED", "a\rb", "a\tb", "a\x7f"}) {
    EXPECT_FALSE(api::app_deploy::isSafeRelativePath(bad)) << bad;
  }
  // The length is given because a plain C string would end at the zero byte and test only "a",
  // which holds nothing to refuse.
  EXPECT_FALSE(api::app_deploy::isSafeRelativePath(std::string_view("a\0b", 3)));
}

}  // namespace

namespace {

using bson::BsonDocument;

// {name: inner} as a document.
BsonDocument nest(std::string_view name, const BsonDocument& inner) {
  BsonDocument d;
  // EXPECT is used here because ASSERT returns from the function without a value, which a function
  // that returns a document cannot do.
  EXPECT_TRUE(d.putDocument(name, inner));
  return d;
}
// {wasm: {http: http}}.
BsonDocument front(const BsonDocument& http) { return nest("wasm", nest("http", http)); }
// The name is free so that a dotted key such as "http.port" can be placed inside a section.
BsonDocument port32Named(std::string_view name, int32_t p) {
  BsonDocument d;
  EXPECT_TRUE(d.putInt32(name, p));
  return d;
}
BsonDocument port32(int32_t p) {
  BsonDocument d;
  EXPECT_TRUE(d.putInt32("port", p));
  return d;
}

// The front's port a set-config gives, as the server will apply it: every
// occurrence counts (the server applies a repeated key over the one
// before), and only whole numbers in range, as the server takes them.
TEST(ServicePorts, FrontPortsOfASetConfigDocument) {
  BsonDocument int64_port, double_port, twice_inside, twice_outside, other, wasm_text;
  ASSERT_TRUE(int64_port.putInt64("port", 3006));
  ASSERT_TRUE(double_port.putDouble("port", 3007));
  // Putting the same name twice must leave both entries in the document; the "key twice" case
  // expects 3005 and then 2368.
  ASSERT_TRUE(twice_inside.putInt32("port", 3005) && twice_inside.putInt32("port", 2368));
  const BsonDocument first = front(port32(3005));
  // Here the whole wasm section is repeated, so both occurrences have to be walked and not just
  // the first one found.
  ASSERT_TRUE(twice_outside.putDocument("wasm", nest("http", port32(3005))) &&
              twice_outside.putDocument("wasm", nest("http", port32(2368))));
  ASSERT_TRUE(other.putInt32("max_sessions", 5) && other.putInt32("port", 9));
  ASSERT_TRUE(wasm_text.putString("wasm", "http"));
  BsonDocument enabled;
  ASSERT_TRUE(enabled.putBool("enabled", true));
  // Spellings the server reads as the same key: names joined with dots.
  BsonDocument dotted_top, dotted_inner, dotted_section, dotted_unknown;
  ASSERT_TRUE(dotted_top.putInt32("wasm.http.port", 24002));
  ASSERT_TRUE(dotted_inner.putDocument("wasm", port32Named("http.port", 24004)));
  // The section's own name is dotted here, and a fully dotted key follows it, so one document
  // mixes two spellings and the ports must come out in document order.
  ASSERT_TRUE(dotted_section.putDocument("wasm.http", port32(24006)) &&
              dotted_section.putInt32("wasm.http.port", 24008));
  // The last part is misspelt, so a match on the "wasm.http." prefix alone would wrongly report
  // 24010.
  ASSERT_TRUE(dotted_unknown.putInt32("wasm.http.prt", 24010));
  const struct {
    std::string name;
    // Each document is copied into a string because several come from temporaries that no longer
    // exist when the loop runs.
    std::string doc;
    // Ports are listed in document order with repeats kept. Zero is in range and is reported,
    // while 70000 and -1 are left out, as is a double even when it holds the whole number 3007.
    std::vector<uint16_t> ports;
  } cases[] = {
      {"int32", std::string(first.data()), {3005}},
      {"int64", std::string(front(int64_port).data()), {3006}},
      {"double", std::string(front(double_port).data()), {}},
      {"above range", std::string(front(port32(70000)).data()), {}},
      {"negative", std::string(front(port32(-1)).data()), {}},
      {"zero", std::string(front(port32(0)).data()), {0}},
      {"no http", std::string(nest("wasm", enabled).data()), {}},
      {"key twice", std::string(front(twice_inside).data()), {3005, 2368}},
      {"section twice", std::string(twice_outside.data()), {3005, 2368}},
      {"top-level port", std::string(other.data()), {}},
      {"wasm not a section", std::string(wasm_text.data()), {}},
      {"not a document", "{\"wasm\":{\"http\":{\"port\":1}}}", {}},
      {"dotted at the top", std::string(dotted_top.data()), {24002}},
      {"dotted inside wasm", std::string(dotted_inner.data()), {24004}},
      {"dotted section, then dotted key", std::string(dotted_section.data()), {24006, 24008}},
      {"dotted unknown key", std::string(dotted_unknown.data()), {}},
  };
  for (const auto& c : cases) {
    // JSON text in place of a BSON document gives an empty list, the same result as a document
    // that sets no front port.
    EXPECT_EQ(api::service_ports::frontPortsOf(c.doc), c.ports) << c.name;
  }
}

}  // namespace
