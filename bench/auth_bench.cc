// Logins (one Argon2id computation each) and session-token checks per
// second of the security manager.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "db/src/security/security.h"

namespace {

using bench::Clock;
using bench::microsSince;
using security::security::Role;
using security::security::SecurityManager;
using security::security::Token;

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
  bench::reportPhase("login", login_us, microsSince(logins_start) / 1e6);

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
