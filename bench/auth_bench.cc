// Logins (one Argon2id computation each) and session-token checks per
// second of the security manager. login_single logs in from one thread;
// login_parallel from kParallelClients threads at once, each as its own
// user from its own address, which shows how far key checks run side by
// side. login_under_flood times the owner's logins, from an address that
// logged in before, while kGuessers other addresses keep sending wrong keys
// for the same name; login_under_flood_bare times them, connection
// included, against a real `orvane` (taken from this program's directory)
// while 128 other loopback addresses each hold one bare connection that
// never logs in, reopened as soon as it is closed.
//
// Three more phases time the owner's logins (each on a connection of its
// own, from an address it logged in from before) against a real `orvane`
// set up as scripts/default-config.yaml (256 sessions) while a user with a
// valid read_only key crowds it; each line ends with owner_ok=K/N, the
// owner's logins that got in:
// - login_sessions_crowd: the user has logged in 272 times from one
//   address and holds every connection that got in;
// - login_admin_room_crowd: the user has logged in once from each of 140
//   addresses and holds one bare connection on each, reopened as soon as
//   it is closed;
// - login_pair_flood: the user loops logins on 32 connections from 4
//   addresses it logged in from before.
// While that last crowd goes on, three more time the owner's logins where
// no address of the owner is known to the server:
// - login_pair_flood_new_address: each from an address the owner never
//   used;
// - login_pair_flood_after_typo: each from 127.0.0.1 right after a login
//   there with a mistyped key;
// - login_pair_flood_after_restart: each from 127.0.0.1 right after a
//   restart of the server, once the crowd is back.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "db/src/security/security.h"

namespace {
// The server runner looks for `orvane` beside this program.
std::string programDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}
}  // namespace
#define ORV_BINARY_DIR programDir()
#include "db/tests/wire/flood_util.cc"
#include "db/tests/wire/server_process_util.cc"
#include "db/tests/wire/wire_client_util.cc"

namespace {

using bench::Clock;
using bench::microsSince;
using security::security::Role;
using security::security::SecurityManager;
using security::security::Token;

// Times a login answered "busy" (no key check slot in time) is tried again.
constexpr int kBusyRetries = 3;

// A well-formed key that is no user's.
constexpr std::string_view kWrongKey = "d3Jvbmd3cm9uZ3dyb25nd3Jvbmd3cm9uZ3dyb25nd3I=";

bool loginUnderFlood(SecurityManager& manager) {
  constexpr int kGuessers = 100;
  constexpr int kOwnerLogins = 10;
  // Each address sends as many wrong keys as stay below the lock-out, then
  // the guesser goes on from a fresh address, as a crowd of hosts would.
  constexpr int kGuessesPerAddress = 4;
  constexpr int kMaxAddressesPerGuesser = 1'000;
  const std::string owner_from = "192.168.0.1";
  auto owner = manager.createUser("owner", Role::admin);
  if (!owner || !manager.authenticate("owner", owner->key_b64, owner_from)) {
    std::fprintf(stderr, "owner login failed\n");
    return false;
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> guesses{0};
  std::vector<std::thread> guessers;
  for (int g = 0; g < kGuessers; ++g) {
    guessers.emplace_back([&, g] {
      for (int a = 0; a < kMaxAddressesPerGuesser && !stop.load(); ++a) {
        const std::string from = "10." + std::to_string(a) + "." + std::to_string(g) + ".1";
        for (int k = 0; k < kGuessesPerAddress && !stop.load(); ++k) {
          (void)manager.authenticate("owner", kWrongKey, from);
          guesses.fetch_add(1);
        }
      }
    });
  }
  // Let the guessers fill the line first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> owner_us;
  bool failed = false;
  const auto start = Clock::now();
  for (int i = 0; i < kOwnerLogins && !failed; ++i) {
    const auto login_start = Clock::now();
    failed = !manager.authenticate("owner", owner->key_b64, owner_from);
    owner_us.push_back(microsSince(login_start));
  }
  const double total_s = microsSince(start) / 1e6;
  stop.store(true);
  for (auto& t : guessers) t.join();
  if (failed) {
    std::fprintf(stderr, "the owner's login failed under the flood\n");
    return false;
  }
  std::fprintf(stderr, "login_under_flood: %llu guesses answered meanwhile\n",
               static_cast<unsigned long long>(guesses.load()));
  bench::reportPhase("login_under_flood", owner_us, total_s);
  return true;
}

bool loginUnderBareFlood() {
  constexpr int kOwnerLogins = 10;
  wire_test::ServerProcess server;
  server.writeConfig(wire_test::ServerSettings{});
  if (!server.start()) {
    std::fprintf(stderr, "orvane did not start\n");
    return false;
  }
  constexpr const char* kOwner = "127.0.0.1";
  auto first = wire_test::WireClient::connectFrom(server.port(), kOwner);
  if (!first || !first->loginAdmin()) {
    std::fprintf(stderr, "owner login failed\n");
    return false;
  }
  wire_test::BareFlood flood(server.port(), 128, 1);
  flood.start();
  while (!flood.opened()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Let the room fill and the refused addresses start reconnecting.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> owner_us;
  int failed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kOwnerLogins; ++i) {
    const auto login_start = Clock::now();
    auto owner = wire_test::WireClient::connectFrom(server.port(), kOwner);
    if (!owner || !owner->loginAdmin()) ++failed;
    owner_us.push_back(microsSince(login_start));
  }
  const double total_s = microsSince(start) / 1e6;
  flood.stop();
  std::fprintf(stderr, "login_under_flood_bare: %d of %d owner logins failed, %llu reopened\n",
               failed, kOwnerLogins, static_cast<unsigned long long>(flood.reopened()));
  bench::reportPhase("login_under_flood_bare", owner_us, total_s);
  return failed <= 1;
}

// ---- the owner among users holding valid keys ---------------------------

constexpr const char* kOwnerAddress = "127.0.0.1";
// The read_only user's key (32 bytes, Base64).
constexpr std::string_view kReaderKey = "cmVhZGVycmVhZGVycmVhZGVycmVhZGVycmVhZGVycmU=";
constexpr uint8_t kReadOnly = 2;

// Starts `server` with 256 sessions, as scripts/default-config.yaml has
// it, logs the owner in from kOwnerAddress and creates the user "reader".
bool startWithReader(wire_test::ServerProcess& server) {
  wire_test::ServerSettings s;
  s.max_sessions = 256;
  server.writeConfig(s);
  if (!server.start()) {
    std::fprintf(stderr, "orvane did not start\n");
    return false;
  }
  auto admin = wire_test::WireClient::connectFrom(server.port(), kOwnerAddress);
  if (!admin || !admin->loginAdmin()) {
    std::fprintf(stderr, "owner login failed\n");
    return false;
  }
  auto created = admin->call(proto::operation::Create{
      proto::operation::DocType::User, "", wire_test::userPayload("reader", kReadOnly, kReaderKey),
      false, std::nullopt});
  if (!created || created->status != proto::operation::Status::ok) {
    std::fprintf(stderr, "creating the reader failed\n");
    return false;
  }
  return true;
}

// A new connection from `from` logged in as the reader, or none.
std::optional<wire_test::WireClient> readerFrom(uint16_t port, const std::string& from) {
  auto c = wire_test::WireClient::connectFrom(port, from.c_str());
  if (!c) return std::nullopt;
  auto r = c->login("reader", kReaderKey);
  if (!r || r->status != proto::operation::Status::ok) return std::nullopt;
  return std::move(*c);
}

// Runs `body(i)` for i in [0, n) on kWorkers threads.
template <typename F>
void onWorkers(int n, F body) {
  constexpr int kWorkers = 8;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = w; i < n; i += kWorkers) body(i);
    });
  }
  for (auto& t : workers) t.join();
}

// Times `n` logins of the owner, each on a connection of its own from
// `from(i)` (kOwnerAddress when not given) after an untimed `prepare(i)`,
// and prints them as `phase`; true when at least 9 in 10 got in.
bool reportOwnerLogins(const wire_test::ServerProcess& server, const char* phase, int n,
                       const std::function<std::string(int)>& from = {},
                       const std::function<void(int)>& prepare = {}) {
  std::vector<double> owner_us;
  int in = 0;
  double total_s = 0;
  for (int i = 0; i < n; ++i) {
    if (prepare) prepare(i);
    const std::string address = from ? from(i) : kOwnerAddress;
    const auto login_start = Clock::now();
    auto owner = wire_test::WireClient::connectFrom(server.port(), address.c_str());
    if (owner && owner->loginAdmin()) ++in;
    owner_us.push_back(microsSince(login_start));
    total_s += owner_us.back() / 1e6;
  }
  bench::reportPhase(phase, owner_us, total_s,
                     "owner_ok=" + std::to_string(in) + "/" + std::to_string(n));
  return in * 10 >= n * 9;
}

bool loginUnderSessionsCrowd() {
  wire_test::ServerProcess server;
  if (!startWithReader(server)) return false;
  // More than there are places: whatever the user is let hold, it holds.
  constexpr int kLogins = 272;
  std::mutex mu;
  std::vector<wire_test::WireClient> held;
  onWorkers(kLogins, [&](int) {
    auto c = readerFrom(server.port(), "127.0.0.2");
    if (!c) return;
    std::lock_guard lock(mu);
    held.push_back(std::move(*c));
  });
  std::fprintf(stderr, "login_sessions_crowd: the reader holds %zu of %d logins\n", held.size(),
               kLogins);
  return reportOwnerLogins(server, "login_sessions_crowd", 10);
}

bool loginUnderAdminRoomCrowd() {
  wire_test::ServerProcess server;
  if (!startWithReader(server)) return false;
  constexpr int kAddresses = 140;
  const std::string first = "127.6.0.1";
  std::atomic<int> logged_in{0};
  onWorkers(kAddresses, [&](int a) {
    if (readerFrom(server.port(), wire_test::loopbackAddress(first, a))) logged_in.fetch_add(1);
  });
  wire_test::BareFlood flood(server.port(), kAddresses, 1, first);
  flood.start();
  while (!flood.opened()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Let the room fill and the refused addresses start reconnecting.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const bool ok = reportOwnerLogins(server, "login_admin_room_crowd", 20);
  flood.stop();
  std::fprintf(stderr,
               "login_admin_room_crowd: the reader logged in from %d addresses, %llu reopened\n",
               logged_in.load(), static_cast<unsigned long long>(flood.reopened()));
  return ok;
}

bool loginUnderPairFlood() {
  wire_test::ServerProcess server;
  if (!startWithReader(server)) return false;
  constexpr int kAddresses = 4;
  constexpr int kConnections = 32;
  const std::string first = "127.7.0.1";
  for (int a = 0; a < kAddresses; ++a) {
    if (!readerFrom(server.port(), wire_test::loopbackAddress(first, a))) {
      std::fprintf(stderr, "the reader's first login failed\n");
      return false;
    }
  }
  // The crowd follows the server across restarts.
  std::atomic<uint16_t> port{server.port()};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> logins{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kConnections; ++i) {
    flood.emplace_back([&, i] {
      const std::string from = wire_test::loopbackAddress(first, i % kAddresses);
      std::optional<wire_test::WireClient> c;
      while (!stop.load()) {
        if (!c) {
          if (auto opened = wire_test::WireClient::connectFrom(port.load(), from.c_str())) {
            c = std::move(*opened);
          }
        }
        if (!c || !c->login("reader", kReaderKey)) {
          c.reset();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        logins.fetch_add(1);
      }
    });
  }
  // Until each connection of the crowd has been answered about once more.
  auto waitForCrowd = [&] {
    const uint64_t before = logins.load();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (logins.load() < before + kConnections && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // Let the flood fill the line first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  bool ok = reportOwnerLogins(server, "login_pair_flood", 20);
  ok = reportOwnerLogins(server, "login_pair_flood_new_address", 10, [&](int i) {
         return wire_test::loopbackAddress("127.9.0.1", i);
       }) && ok;
  ok = reportOwnerLogins(server, "login_pair_flood_after_typo", 10, {}, [&](int) {
         if (auto c = wire_test::WireClient::connectFrom(server.port(), kOwnerAddress)) {
           (void)c->login("admin", kWrongKey);
         }
       }) && ok;
  bool restarted = true;
  ok = reportOwnerLogins(server, "login_pair_flood_after_restart", 10, {}, [&](int) {
         server.signal(SIGTERM);
         (void)server.waitExit();
         restarted = server.start() && restarted;
         port.store(server.port());
         waitForCrowd();
       }) && ok;
  stop.store(true);
  for (auto& t : flood) t.join();
  std::fprintf(stderr, "login_pair_flood: %llu logins of the reader answered\n",
               static_cast<unsigned long long>(logins.load()));
  if (!restarted) std::fprintf(stderr, "orvane did not start again\n");
  return ok && restarted;
}

}  // namespace

int main() {
  SecurityManager manager({900'000, 5, 2});
  auto created = manager.createUser("bench", Role::read_write);
  if (!created) {
    std::fprintf(stderr, "createUser failed\n");
    return 1;
  }

  constexpr int kLogins = 40;
  std::vector<double> login_us;
  std::vector<Token> tokens;
  const auto logins_start = Clock::now();
  for (int i = 0; i < kLogins; ++i) {
    const auto start = Clock::now();
    auto session = manager.authenticate("bench", created->key_b64);
    login_us.push_back(microsSince(start));
    if (!session) {
      std::fprintf(stderr, "authenticate failed\n");
      return 1;
    }
    tokens.push_back(session->token);
  }
  bench::reportPhase("login_single", login_us, microsSince(logins_start) / 1e6);

  constexpr int kParallelClients = 16;
  constexpr int kLoginsPerClient = 4;
  std::vector<std::string> keys;
  for (int c = 0; c < kParallelClients; ++c) {
    auto user = manager.createUser("bench" + std::to_string(c), Role::read_write);
    if (!user) {
      std::fprintf(stderr, "createUser failed\n");
      return 1;
    }
    keys.push_back(user->key_b64);
  }
  std::vector<std::vector<double>> per_client(kParallelClients);
  std::vector<std::thread> clients;
  std::atomic<bool> failed{false};
  const auto parallel_start = Clock::now();
  for (int c = 0; c < kParallelClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string name = "bench" + std::to_string(c);
      const std::string from = "10.0.0." + std::to_string(c);
      for (int i = 0; i < kLoginsPerClient; ++i) {
        const auto start = Clock::now();
        auto session = manager.authenticate(name, keys[static_cast<size_t>(c)], from);
        // On a busy machine a login may find no key check slot in time and
        // is answered so; a client tries again.
        for (int retry = 0; retry < kBusyRetries && !session &&
                            session.error() == utils::Error::Timeout;
             ++retry) {
          session = manager.authenticate(name, keys[static_cast<size_t>(c)], from);
        }
        per_client[static_cast<size_t>(c)].push_back(microsSince(start));
        if (!session) failed.store(true);
      }
    });
  }
  for (auto& t : clients) t.join();
  const double parallel_s = microsSince(parallel_start) / 1e6;
  if (failed.load()) {
    std::fprintf(stderr, "a parallel login failed\n");
    return 1;
  }
  std::vector<double> parallel_us;
  for (const auto& v : per_client) parallel_us.insert(parallel_us.end(), v.begin(), v.end());
  bench::reportPhase("login_parallel", parallel_us, parallel_s);

  if (!loginUnderFlood(manager)) return 1;
  if (!loginUnderBareFlood()) return 1;
  // Each runs whatever the one before showed, so one run gives all three.
  bool owner_kept_in = loginUnderSessionsCrowd();
  owner_kept_in = loginUnderAdminRoomCrowd() && owner_kept_in;
  owner_kept_in = loginUnderPairFlood() && owner_kept_in;
  if (!owner_kept_in) {
    std::fprintf(stderr, "the owner was kept out by a user's crowd\n");
    return 1;
  }

  // Checks are timed in batches: one check is far below the clock's
  // resolution.
  constexpr int kBatches = 2'000;
  constexpr int kPerBatch = 1'000;
  std::vector<double> check_us;
  size_t active = 0;
  const auto checks_start = Clock::now();
  for (int b = 0; b < kBatches; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < kPerBatch; ++i) {
      active += manager.isSessionActive(tokens[static_cast<size_t>(i) % tokens.size()]);
    }
    const double per_check = microsSince(start) / kPerBatch;
    for (int i = 0; i < kPerBatch; ++i) check_us.push_back(per_check);
  }
  bench::reportPhase("token_check", check_us, microsSince(checks_start) / 1e6);
  if (active != static_cast<size_t>(kBatches) * kPerBatch) {
    std::fprintf(stderr, "a session ended unexpectedly\n");
    return 1;
  }
  return 0;
}
