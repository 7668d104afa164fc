#include "db/tests/powercut/mem_fs_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

namespace powercut_test {

namespace fio = ::common::file_io;
using utils::Error;
using utils::fail;
using utils::Result;

struct MemFs::Node {
  // One change of a file's bytes that its last sync does not cover.
  struct Change {
    bool truncation = false;
    uint64_t offset = 0;  // a truncation's new size
    std::vector<uint8_t> bytes;
  };

  bool dir = false;
  // A file's bytes now, and at its last sync.
  std::vector<uint8_t> data;
  std::vector<uint8_t> durable;
  // The changes since its last sync that were made before the power
  // failed, in the order made: durable plus these is the file at the cut.
  std::vector<Change> inflight;
  // A directory's entries now, and at its last sync.
  std::map<std::string, std::shared_ptr<Node>> entries;
  std::map<std::string, std::shared_ptr<Node>> durable_entries;
  // Files created in a directory since its last sync, by name: a journal
  // commit may make such a name durable before the file's contents.
  std::map<std::string, std::shared_ptr<Node>> created;
};

namespace {

constexpr size_t kPage = 4096;

// The non-empty components of a path; "." is skipped.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = slash + 1;
  }
  return out;
}

void apply(const MemFs::Node::Change& change, std::vector<uint8_t>& out);

class MemFile final : public fio::FileHandle {
 public:
  MemFile(MemFs& fs, std::shared_ptr<MemFs::Node> node, bool writable)
      : fs_(fs), node_(std::move(node)), writable_(writable) {}

  Result<void> writeAll(std::span<const uint8_t> bytes, uint64_t offset) override {
    std::lock_guard lock(fs_.mu_);
    if (!writable_) return fail(Error::IoError);
    if (fs_.tick()) node_->inflight.push_back({false, offset, {bytes.begin(), bytes.end()}});
    auto& d = node_->data;
    if (d.size() < offset + bytes.size()) d.resize(offset + bytes.size());
    if (!bytes.empty()) std::memcpy(d.data() + offset, bytes.data(), bytes.size());
    return {};
  }
  Result<size_t> read(std::span<uint8_t> out, uint64_t offset) const override {
    std::lock_guard lock(fs_.mu_);
    const auto& d = node_->data;
    if (offset >= d.size()) return size_t{0};
    const size_t n = std::min<size_t>(out.size(), d.size() - offset);
    std::memcpy(out.data(), d.data() + offset, n);
    return n;
  }
  Result<void> sync() override {
    std::lock_guard lock(fs_.mu_);
    if (fs_.tick()) {
      // durable plus the changes in flight is the file now; applying just
      // those keeps a sync after every small write from copying the file.
      for (const auto& change : node_->inflight) apply(change, node_->durable);
      node_->inflight.clear();
    }
    return {};
  }
  Result<uint64_t> size() const override {
    std::lock_guard lock(fs_.mu_);
    return node_->data.size();
  }
  Result<void> truncate(uint64_t size) override {
    std::lock_guard lock(fs_.mu_);
    if (!writable_) return fail(Error::IoError);
    if (fs_.tick()) node_->inflight.push_back({true, size, {}});
    node_->data.resize(size);
    return {};
  }
  Result<int64_t> mtimeSeconds() const override { return int64_t{0}; }
  Result<void> close() override { return {}; }

 private:
  MemFs& fs_;
  std::shared_ptr<MemFs::Node> node_;
  bool writable_;
};

// Applies one change to a file's bytes.
void apply(const MemFs::Node::Change& change, std::vector<uint8_t>& out) {
  if (change.truncation) {
    out.resize(change.offset);
    return;
  }
  const uint64_t end = change.offset + change.bytes.size();
  if (out.size() < end) out.resize(end);
  if (!change.bytes.empty()) {
    std::memcpy(out.data() + change.offset, change.bytes.data(), change.bytes.size());
  }
}

// The file as it was at the cut.
std::vector<uint8_t> atCut(const MemFs::Node& node) {
  std::vector<uint8_t> out = node.durable;
  for (const auto& change : node.inflight) apply(change, out);
  return out;
}

// Each change in flight, in the order made, reached the disk or not (a
// truncation), or any of the 4 KiB pages it touched did, each as the file
// held it right after that change.
std::vector<uint8_t> tornWrites(const MemFs::Node& node, std::mt19937_64& rng) {
  std::vector<uint8_t> out = node.durable;
  std::vector<uint8_t> file = node.durable;
  for (const auto& change : node.inflight) {
    apply(change, file);
    if (change.truncation) {
      if (rng() % 2 == 0) out.resize(change.offset);
      continue;
    }
    const uint64_t end = change.offset + change.bytes.size();
    for (uint64_t page = change.offset / kPage * kPage; page < end; page += kPage) {
      if (rng() % 2 != 0) continue;
      const uint64_t page_end = std::min<uint64_t>(file.size(), page + kPage);
      if (out.size() < page_end) out.resize(page_end);
      std::memcpy(out.data() + page, file.data() + page, page_end - page);
    }
  }
  return out;
}

// Some dirty pages of the file as it was at the cut reached the disk before
// the power went, and the size may be anywhere between the synced one and
// that one.
std::vector<uint8_t> writtenBack(const MemFs::Node& node, std::mt19937_64& rng) {
  const std::vector<uint8_t> at_cut = atCut(node);
  if (at_cut == node.durable) return at_cut;
  const size_t lo = std::min(at_cut.size(), node.durable.size());
  const size_t hi = std::max(at_cut.size(), node.durable.size());
  const size_t len = lo + (hi > lo ? rng() % (hi - lo + 1) : 0);
  std::vector<uint8_t> out(len, 0);
  for (size_t page = 0; page < len; page += kPage) {
    const auto& src = rng() % 2 == 0 ? at_cut : node.durable;
    const size_t end = std::min(len, page + kPage);
    for (size_t i = page; i < end && i < src.size(); ++i) out[i] = src[i];
  }
  return out;
}

// What a power cut does to the files below a node.
struct Cut {
  MemFs::Survival survival;
  std::mt19937_64* rng;
  std::string_view torn_suffix;
};

// A file created since its directory's last sync and still there at the cut.
struct Created {
  MemFs::Node* dir;
  std::string name;
  std::shared_ptr<MemFs::Node> file;
};

// Puts back what stable storage held, below `node` (named `name`), and
// collects the files created since their directory's last sync.
void revert(MemFs::Node& node, const std::string& name, std::set<MemFs::Node*>& seen,
            const Cut& cut, std::vector<Created>& created) {
  if (!seen.insert(&node).second) return;
  if (node.dir) {
    for (auto& [child_name, child] : node.created) {
      auto it = node.entries.find(child_name);
      if (it != node.entries.end() && it->second == child &&
          !node.durable_entries.contains(child_name)) {
        created.push_back({&node, child_name, child});
      }
    }
    node.created.clear();
    node.entries = node.durable_entries;
    for (auto& [child_name, child] : node.entries) revert(*child, child_name, seen, cut, created);
    return;
  }
  if (cut.survival == MemFs::Survival::Writeback) node.durable = writtenBack(node, *cut.rng);
  if (cut.survival == MemFs::Survival::Torn && name.ends_with(cut.torn_suffix)) {
    node.durable = tornWrites(node, *cut.rng);
  }
  node.inflight.clear();
  node.data = node.durable;
}

}  // namespace

MemFs::MemFs() : root_(std::make_shared<Node>()) { root_->dir = true; }

MemFs::~MemFs() = default;

bool MemFs::tick() {
  if (frozen_) return false;
  ++changes_;
  if (cut_after_ != 0 && changes_ >= cut_after_) frozen_ = true;
  return true;
}

std::shared_ptr<MemFs::Node> MemFs::lookup(const std::string& path) const {
  std::shared_ptr<Node> node = root_;
  for (const auto& part : components(path)) {
    if (!node->dir) return nullptr;
    auto it = node->entries.find(part);
    if (it == node->entries.end()) return nullptr;
    node = it->second;
  }
  return node;
}

std::shared_ptr<MemFs::Node> MemFs::parentOf(const std::string& path, std::string& name) const {
  auto parts = components(path);
  if (parts.empty()) return nullptr;
  name = parts.back();
  std::string parent;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent += "/" + parts[i];
  auto node = lookup(parent);
  return node != nullptr && node->dir ? node : nullptr;
}

Result<std::unique_ptr<fio::FileHandle>> MemFs::open(const std::string& path, fio::OpenMode mode) {
  std::lock_guard lock(mu_);
  std::string name;
  auto parent = parentOf(path, name);
  if (parent == nullptr) return fail(Error::FileNotFound);
  auto it = parent->entries.find(name);
  std::shared_ptr<Node> node = it == parent->entries.end() ? nullptr : it->second;
  if (node != nullptr && node->dir) return fail(Error::IoError);
  switch (mode) {
    case fio::OpenMode::ReadOnly:
    case fio::OpenMode::ReadWrite:
      if (node == nullptr) return fail(Error::FileNotFound);
      break;
    case fio::OpenMode::CreateNew:
    case fio::OpenMode::CreateNewPrivate:
      if (node != nullptr) return fail(Error::PathAlreadyExists);
      [[fallthrough]];
    case fio::OpenMode::CreateReadWrite:
    case fio::OpenMode::CreateTruncate:
      if (node == nullptr) {
        node = std::make_shared<Node>();
        if (tick()) parent->created[name] = node;
        parent->entries[name] = node;
      } else if (mode == fio::OpenMode::CreateTruncate) {
        if (tick()) node->inflight.push_back({true, 0, {}});
        node->data.clear();
      }
      break;
  }
  return std::make_unique<MemFile>(*this, node, mode != fio::OpenMode::ReadOnly);
}

Result<bool> MemFs::makeDir(const std::string& dir, mode_t /*mode*/) {
  std::lock_guard lock(mu_);
  std::string name;
  auto parent = parentOf(dir, name);
  if (parent == nullptr) {
    if (components(dir).empty()) return false;  // the root
    return fail(Error::FileNotFound);
  }
  auto it = parent->entries.find(name);
  if (it != parent->entries.end()) {
    if (!it->second->dir) return fail(Error::IoError);
    return false;
  }
  tick();
  auto node = std::make_shared<Node>();
  node->dir = true;
  parent->entries[name] = node;
  return true;
}

Result<std::vector<fio::DirEntry>> MemFs::listDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto node = lookup(dir);
  if (node == nullptr) return fail(Error::FileNotFound);
  if (!node->dir) return fail(Error::NotDir);
  std::vector<fio::DirEntry> out;
  for (const auto& [name, child] : node->entries) out.push_back({name, !child->dir, child->dir});
  return out;
}

Result<void> MemFs::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  std::string from_name;
  std::string to_name;
  auto from_dir = parentOf(from, from_name);
  auto to_dir = parentOf(to, to_name);
  if (from_dir == nullptr || to_dir == nullptr) return fail(Error::FileNotFound);
  auto it = from_dir->entries.find(from_name);
  if (it == from_dir->entries.end()) return fail(Error::FileNotFound);
  auto node = it->second;
  auto target = to_dir->entries.find(to_name);
  if (target != to_dir->entries.end() && target->second != node) {
    // A directory replaces only an empty directory, a file only a file.
    if (target->second->dir != node->dir) return fail(Error::IoError);
    if (target->second->dir && !target->second->entries.empty()) return fail(Error::IoError);
  }
  tick();
  from_dir->entries.erase(it);
  to_dir->entries[to_name] = node;
  return {};
}

Result<void> MemFs::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string name;
  auto parent = parentOf(path, name);
  if (parent == nullptr) return fail(Error::FileNotFound);
  auto it = parent->entries.find(name);
  if (it == parent->entries.end()) return fail(Error::FileNotFound);
  if (it->second->dir) return fail(Error::IoError);
  tick();
  parent->entries.erase(it);
  return {};
}

Result<void> MemFs::removeDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  std::string name;
  auto parent = parentOf(dir, name);
  if (parent == nullptr) return fail(Error::FileNotFound);
  auto it = parent->entries.find(name);
  if (it == parent->entries.end()) return fail(Error::FileNotFound);
  if (!it->second->dir) return fail(Error::NotDir);
  if (!it->second->entries.empty()) return fail(Error::IoError);
  tick();
  parent->entries.erase(it);
  return {};
}

Result<void> MemFs::link(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  auto node = lookup(from);
  if (node == nullptr) return fail(Error::FileNotFound);
  if (node->dir) return fail(Error::PermissionDenied);
  std::string name;
  auto parent = parentOf(to, name);
  if (parent == nullptr) return fail(Error::FileNotFound);
  if (parent->entries.contains(name)) return fail(Error::PathAlreadyExists);
  tick();
  parent->entries[name] = node;
  return {};
}

Result<void> MemFs::syncDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto node = lookup(dir);
  if (node == nullptr) return fail(Error::FileNotFound);
  if (!node->dir) return fail(Error::IoError);
  if (tick()) {
    node->durable_entries = node->entries;
    node->created.clear();
  }
  return {};
}

void MemFs::armCut(uint64_t n) {
  std::lock_guard lock(mu_);
  changes_ = 0;
  cut_after_ = n;
  frozen_ = false;
}

void MemFs::cutNow() {
  std::lock_guard lock(mu_);
  frozen_ = true;
}

bool MemFs::cutHappened() const {
  std::lock_guard lock(mu_);
  return frozen_;
}

uint64_t MemFs::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

void MemFs::powerCut(Survival survival, std::mt19937_64* rng, std::string_view torn_suffix) {
  std::lock_guard lock(mu_);
  std::set<Node*> seen;
  const Cut cut{rng == nullptr ? Survival::None : survival, rng, torn_suffix};
  std::vector<Created> created;
  revert(*root_, "", seen, cut, created);
  // Decided after every other file, so the choices above stay what they
  // were before names could outlive their directory's sync.
  if (cut.survival != Survival::None) {
    for (auto& c : created) {
      if ((*rng)() % 2 != 0) continue;
      c.dir->entries[c.name] = c.file;
      std::vector<Created> none;
      revert(*c.file, c.name, seen, cut, none);
    }
  }
  changes_ = 0;
  cut_after_ = 0;
  frozen_ = false;
}

bool MemFs::readFile(const std::string& path, std::string& out) const {
  std::lock_guard lock(mu_);
  auto node = lookup(path);
  if (node == nullptr || node->dir) return false;
  out.assign(node->data.begin(), node->data.end());
  return true;
}

namespace {

// The setting `name` as a number: `fallback` when unset, nothing (and a
// test failure) when it does not read whole as one.
std::optional<uint64_t> seedSetting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view s(text);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    ADD_FAILURE() << name << "=" << s << " is not a seed number";
    return std::nullopt;
  }
  return value;
}

}  // namespace

SweepSeeds sweepSeeds(uint64_t count, std::span<const uint64_t> regression) {
  SweepSeeds out;
  const auto last = seedSetting("ORV_POWERCUT_SEEDS", count);
  const auto from = seedSetting("ORV_POWERCUT_FROM", 1);
  const auto only = seedSetting("ORV_POWERCUT_ONLY", 0);
  if (!last || !from || !only) return out;
  if (*only != 0) {
    out.seeds.push_back(*only);
    return out;
  }
  const uint64_t first = std::max<uint64_t>(*from, 1);
  if (first > *last) {
    // A sweep split wrongly among processes would pass on every one of them
    // without running anything.
    ADD_FAILURE() << "ORV_POWERCUT_FROM=" << *from << " to ORV_POWERCUT_SEEDS=" << *last
                  << " (" << (std::getenv("ORV_POWERCUT_SEEDS") ? "set" : "this case's count")
                  << ") runs no seed";
    return out;
  }
  for (uint64_t seed = first; seed <= *last; ++seed) {
    out.seeds.push_back(seed);
  }
  for (uint64_t seed : regression) {
    if (seed > *last) out.seeds.push_back(seed);
  }
  out.covers_default = *from <= 1 && *last >= count;
  return out;
}

}  // namespace powercut_test
