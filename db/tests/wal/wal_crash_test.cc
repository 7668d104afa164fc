// A real writer process is killed with SIGKILL while it appends; every
// append that had returned before the kill must be found again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "db/src/durability/checkpoint.h"
#include "db/src/durability/wal_files.h"
#include "db/tests/wal/wal_test_util.h"

namespace {

using orv_test::keyFor;
using orv_test::valueFor;

size_t sizeFor(uint64_t lsn) { return (lsn * 37) % 700; }

// The child: appends forever with an interval of 0, reporting each LSN on
// `ack_fd` once its append has returned, and checkpointing now and then so
// that files rotate under it and the files a checkpoint covers go.
[[noreturn]] void writer(const orv_test::WalFixture& fx, int ack_fd) {
  auto cfg = fx.config(8 << 10, 4 << 10, 0);
  cfg.now_ms = nullptr;
  auto wal = durability::write_ahead_log::WriteAheadLog::init(cfg, nullptr);
  if (!wal) _exit(2);
  for (;;) {
    const uint64_t lsn = (*wal)->incrementLSN();
    const std::string v = valueFor(lsn, sizeFor(lsn));
    if (!(*wal)->append(orv_test::record(lsn, v))) _exit(3);
    if (::write(ack_fd, &lsn, sizeof lsn) != sizeof lsn) _exit(4);
    if (lsn % 97 == 0) {
      (*wal)->setFlushedLSN(lsn - 50);
      if (!(*wal)->checkpoint()) _exit(5);
    }
  }
}

// Every record in every log file of the directory, by LSN.
std::map<uint64_t, std::string> replayAll(orv_test::WalFixture& fx,
                                          durability::write_ahead_log::WriteAheadLog& wal) {
  std::vector<uint64_t> seqs;
  for (const auto& e : std::filesystem::directory_iterator(fx.dir.path() + "/wals")) {
    uint64_t seq;
    if (durability::wal_files::fileNumber(e.path().filename().string(), seq)) seqs.push_back(seq);
  }
  std::sort(seqs.begin(), seqs.end());
  std::map<uint64_t, std::string> out;
  uint64_t previous = 0;
  for (uint64_t seq : seqs) {
    auto file = wal.replayFile(seq);
    EXPECT_TRUE(file) << seq;
    if (!file) continue;
    for (const auto& r : file->records) {
      EXPECT_GT(r.lsn, previous) << "LSNs grow in log order";
      previous = r.lsn;
      EXPECT_TRUE(r.key == keyFor(r.lsn));
      out[r.lsn] = std::string(r.value);
    }
  }
  return out;
}

TEST(WalCrash, EveryReturnedAppendSurvivesSigkill) {
  orv_test::WalFixture fx;
  std::mt19937_64 rng(20240611);
  std::vector<uint64_t> acked;

  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(fx, fds[1]);
    }
    ::close(fds[1]);
    // Let the writer get a random distance, then kill it mid-stride.
    const size_t target = acked.size() + 150 + rng() % 400;
    uint64_t lsn;
    while (acked.size() < target && ::read(fds[0], &lsn, sizeof lsn) == sizeof lsn) {
      acked.push_back(lsn);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself, status " << status;
    // Acknowledgements written before the kill count too.
    while (::read(fds[0], &lsn, sizeof lsn) == sizeof lsn) acked.push_back(lsn);
    ::close(fds[0]);
    ASSERT_GE(acked.size(), target);

    auto wal = fx.open(fx.config());
    ASSERT_TRUE(wal) << "round " << round;
    // Numbering continues above everything acknowledged so far.
    EXPECT_GE(wal->currentLSN(), acked.back()) << "round " << round;
    auto found = replayAll(fx, *wal);
    // What the checkpoint covers counts as stored elsewhere: its files may
    // be gone. Everything above it must be in the log.
    auto cp = durability::checkpoint::CheckpointRecord::load(fx.dir.path() + "/wals");
    ASSERT_TRUE(cp);
    for (uint64_t a : acked) {
      if (a <= cp->last_flushed_lsn) continue;
      auto it = found.find(a);
      ASSERT_NE(it, found.end()) << "acknowledged LSN " << a << " lost in round " << round;
      ASSERT_EQ(it->second, valueFor(a, sizeFor(a))) << "LSN " << a;
    }
  }
}

}  // namespace
