#pragma once
// A file system in memory that can lose power. Every file keeps the bytes
// written so far, the bytes that were durable at its last sync and the
// changes made since (in flight: writes and truncations the disk may or may
// not hold yet); every directory keeps its current entries and the entries
// it had at its last sync. A power cut drops everything not durable:
// unsynced file bytes, and entries created, renamed or removed since their
// directory was last synced (a renamed file comes back under its old name).
// When the cut keeps some unsynced bytes (Writeback, Torn), each file
// created since its directory's last sync may keep its name all the same,
// as a journal commit would make it durable, with whatever of its contents
// survived (nothing, when it was never synced).
//
// The cut can be armed to strike after the n-th call that changes the file
// system (a write, truncation, sync, creation, rename, removal of a file
// or directory, new directory or directory sync). From then on nothing becomes durable any
// more, yet every call still succeeds, so the program runs on as it would
// until the power is really gone; the test then stops it and calls
// powerCut().
//
// Thread-safety: every call may come from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/file_io.h"

namespace powercut_test {

class MemFs final : public ::common::file_io::FileSystem {
 public:
  struct Node;

  MemFs();
  ~MemFs() override;

  utils::Result<std::unique_ptr<::common::file_io::FileHandle>> open(
      const std::string& path, ::common::file_io::OpenMode mode) override;
  utils::Result<bool> makeDir(const std::string& dir, mode_t mode) override;
  utils::Result<std::vector<::common::file_io::DirEntry>> listDir(const std::string& dir) override;
  utils::Result<void> rename(const std::string& from, const std::string& to) override;
  utils::Result<void> remove(const std::string& path) override;
  utils::Result<void> removeDir(const std::string& dir) override;
  utils::Result<void> link(const std::string& from, const std::string& to) override;
  utils::Result<void> syncDir(const std::string& dir) override;

  // The power fails right after the `n`-th changing call from now (0: never).
  void armCut(uint64_t n);
  // The power fails now: nothing from here on becomes durable (a process
  // killed at this point; powerCut() then drops what it left unsynced).
  void cutNow();
  // True once the armed cut has struck.
  bool cutHappened() const;
  // Changing calls counted since the last armCut() or powerCut().
  uint64_t changes() const;
  // What of a file's unsynced changes a power cut leaves on the disk.
  enum class Survival {
    // Nothing: the file is as it was at its last sync.
    None,
    // Some of its unsynced 4 KiB pages (as they were when the power
    // failed) and some of its unsynced length, as a kernel flushing dirty
    // pages on its own would leave it.
    Writeback,
    // Of every write in flight, in the order issued, any of the 4 KiB
    // pages it touched, each as the write left it (the rest not), and each
    // truncation or not: writes torn by the cut, which may leave an older
    // version of a page rewritten since.
    Torn,
  };

  // Makes the state what stable storage held when the power failed (now,
  // when no armed cut struck before). `rng` chooses what survives; without
  // it nothing unsynced does. Torn writes reach only the files whose names
  // end with `torn_suffix`; the others keep nothing unsynced.
  void powerCut(Survival survival = Survival::None, std::mt19937_64* rng = nullptr,
                std::string_view torn_suffix = {});

  // The current contents of a file, or nothing (for test diagnostics).
  bool readFile(const std::string& path, std::string& out) const;

  // Counts one changing call; false when it may no longer make anything
  // durable. REQUIRES: mu_ held.
  bool tick();

  mutable std::mutex mu_;

 private:
  std::shared_ptr<Node> lookup(const std::string& path) const;
  std::shared_ptr<Node> parentOf(const std::string& path, std::string& name) const;

  std::shared_ptr<Node> root_;
  uint64_t changes_ = 0;
  uint64_t cut_after_ = 0;
  bool frozen_ = false;
};

// Installs a file system for the life of the object.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(::common::file_io::FileSystem& fs) {
    ::common::file_io::setFileSystem(&fs);
  }
  ~ScopedFileSystem() { ::common::file_io::setFileSystem(nullptr); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
};

// The seeds a power-cut case runs, the same settings for every case so a
// long sweep needs no code change: seeds 1 to `count` by default;
// ORV_POWERCUT_SEEDS=N runs to N instead, ORV_POWERCUT_FROM=F starts at F
// (a sweep split among processes), ORV_POWERCUT_ONLY=S runs seed S alone (a
// failing seed again). `regression` seeds beyond the last run beside the
// range, not beside ONLY. A setting that is not a number, or a range that
// holds no seed (FROM above the last), fails the calling test (gtest) and
// runs no seed, so a mistyped sweep never passes quietly.
struct SweepSeeds {
  std::vector<uint64_t> seeds;
  // Every seed of the default range runs: a case expecting some seed among
  // them to reach a rare state checks that only then.
  bool covers_default = false;
};
SweepSeeds sweepSeeds(uint64_t count, std::span<const uint64_t> regression = {});

}  // namespace powercut_test
