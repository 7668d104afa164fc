/*
 * Implements the helpers that the index-file tests share. MemIo hands out MemFile handles over
 * shared file states, so a reopened path sees the same bytes, and powerCut() rolls those states
 * back to what sync() and syncDir() had made durable. checkTree runs a recursive Walker that
 * gathers the leaves in key order, then compares that list with the leaf chain. The remaining
 * helpers wrap temporary files and edit whole files on disk.
 */
#include "db/tests/bptree/bptree_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "db/src/storage/page_pool.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"

namespace bptree_test {

using utils::Error;
using utils::Result;

TempDir::TempDir() {
  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/orv_bptree_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw on a failed removal, which would end the
  // program if it came out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

// Returns an empty string for a missing file as well as for an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint64_t fileSize(const std::string& path) { return std::filesystem::file_size(path); }

namespace {

// A handle on one in-memory file. It shares the state with the MemIo's map, so a power cut is
// visible through handles that are already open, and it refers to the MemIo itself, which must
// outlive it.
class MemFile final : public storage::bptree::IoFile {
 public:
  MemFile(MemIo& io, std::shared_ptr<MemIo::FileState> state)
      : io_(io), state_(std::move(state)) {}

  Result<size_t> read(std::span<uint8_t> out, uint64_t offset) override {
    const auto& d = state_->data;
    // This test must come before the subtraction, which is unsigned and would wrap for an offset
    // past the end. Near the end the read is short: 64 bytes asked at offset 80 of a 100-byte file
    // give 20.
    if (offset >= d.size()) return size_t{0};
    const size_t n = std::min<size_t>(out.size(), d.size() - offset);
    std::memcpy(out.data(), d.data() + offset, n);
    return n;
  }
  Result<void> writeAll(std::span<const uint8_t> bytes, uint64_t offset) override {
    if (io_.fail_writes) return utils::fail(Error::IoError);
    auto& d = state_->data;
    // A write past the end grows the file, and a gap before the offset is filled with zeros.
    if (d.size() < offset + bytes.size()) d.resize(offset + bytes.size());
    std::memcpy(d.data() + offset, bytes.data(), bytes.size());
    return {};
  }
  Result<void> sync() override {
    // Takes a snapshot of the whole contents. It does not make the file's name durable; that takes
    // syncDir().
    state_->durable = state_->data;
    ++state_->syncs;
    return {};
  }
  Result<uint64_t> size() override { return state_->data.size(); }

 private:
  MemIo& io_;
  std::shared_ptr<MemIo::FileState> state_;
};

}  // namespace

Result<MemIo::Opened> MemIo::openOrCreate(const std::string& path) {
  auto it = files.find(path);
  // Only the first open of a path reports it as created. Later opens, also after a power cut that
  // the file survived, get the existing state.
  const bool created = it == files.end();
  if (created) it = files.emplace(path, std::make_shared<FileState>()).first;
  return Opened{std::make_unique<MemFile>(*this, it->second), created};
}

Result<void> MemIo::syncDir(const std::string& dir) {
  for (auto& [path, state] : files) {
    // A match at position 0 means "starts with". The added slash keeps "/mem" from also matching
    // "/memory/x"; files in deeper directories do match.
    if (path.rfind(dir + "/", 0) == 0) state->durable_entry = true;
  }
  return {};
}

void MemIo::powerCut() {
  // erase() returns the next position, so only the other branch advances. A file whose name is
  // durable but which was never synced comes back empty.
  for (auto it = files.begin(); it != files.end();) {
    if (!it->second->durable_entry) {
      it = files.erase(it);
    } else {
      it->second->data = it->second->durable;
      ++it;
    }
  }
}

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/orv_bptree_log_XXXXXX";
  fd_ = mkstemp(tmpl);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  utils::log::setStderrFdForTesting(fd_);
}

LogCapture::~LogCapture() {
  // The logger has to let go of the descriptor before it is closed; otherwise later log lines
  // would go to a closed number, or to whatever file receives that number next.
  utils::log::setStderrFdForTesting(-1);
  ::close(fd_);
  ::unlink(path_.c_str());
}

// Reads through the path and not through fd_, so the position at which the logger writes does not
// move.
std::string LogCapture::text() const { return readFile(path_); }

namespace {

using storage::bptree::BPlusTree;
using storage::bptree::Cell;
using storage::bptree::SlottedPage;

// State of one walk. leaf_depth is -1 until the first leaf sets the depth that the others must
// match, and `leaves` collects page ids from left to right.
struct Walker {
  BPlusTree& tree;
  TreeShape shape;
  std::vector<uint64_t> leaves;
  int leaf_depth = -1;

  // Keeps only the first problem, and returns false so that a check can report and leave in one
  // statement.
  bool fail(const std::string& what) {
    if (shape.problem.empty()) shape.problem = what;
    return false;
  }

  // Checks the subtree at `id`; its keys must lie in [low, high) (an empty
  // `high` means unbounded).
  bool walk(uint64_t id, uint64_t parent, int depth, const std::string& low,
            const std::optional<std::string>& high) {
    // Also ends the walk when child pointers form a cycle, which would otherwise recurse without
    // end.
    if (depth > storage::bptree::kMaxDepth) return fail("too deep");
    auto frame = tree.pool().fetchPage(id);
    if (!frame) return fail("fetch " + std::to_string(id) + ": " +
                            std::string(utils::errorName(frame.error())));
    // Copy the page: walking the children may evict it.
    std::vector<uint8_t> image(tree.pool().pageOf(*frame).data(),
                               tree.pool().pageOf(*frame).data() + storage::bptree::kPageSize);
    tree.pool().unpin(*frame, false);
    SlottedPage page(image.data());
    ++shape.pages;
    const std::string where = "page " + std::to_string(id) + ": ";
    if (!page.headerIsSane()) return fail(where + "bad header");
    if (page.parentPageId() != parent) {
      return fail(where + "parent " + std::to_string(page.parentPageId()) + " expected " +
                  std::to_string(parent));
    }
    // The cells refer to bytes in `image`, which therefore has to stay alive while the children
    // are walked.
    std::vector<Cell> cells;
    for (uint16_t i = 0; i < page.numCells(); ++i) {
      auto c = page.getCell(i);
      if (!c) return fail(where + "invalid slot " + std::to_string(i));
      cells.push_back(*c);
    }
    for (size_t i = 0; i < cells.size(); ++i) {
      const std::string key(cells[i].key);
      if (i > 0 && !(cells[i - 1].key < cells[i].key)) return fail(where + "keys out of order");
      // The low bound is inclusive because a leaf split copies the first key of the right leaf up
      // as its separator.
      if (key < low || (high && key >= *high)) return fail(where + "key outside its bounds");
    }
    if (!page.isInternal()) {
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) return fail(where + "leaf at another depth");
      leaves.push_back(id);
      shape.entries += cells.size();
      return true;
    }
    shape.depth = std::max(shape.depth, depth + 1);
    if (page.nextPageId() != 0) return fail(where + "internal page with a next link");
    std::string child_low = low;
    uint64_t child = page.leftmostChildId();
    // n separators have n + 1 children. With separators 10 and 20 under the bounds [0, 50), the
    // children get [0, 10), [10, 20) and [20, 50).
    for (size_t i = 0; i <= cells.size(); ++i) {
      std::optional<std::string> child_high =
          i < cells.size() ? std::optional<std::string>(std::string(cells[i].key)) : high;
      if (!walk(child, id, depth + 1, child_low, child_high)) return false;
      if (i < cells.size()) {
        child_low = std::string(cells[i].key);
        child = SlottedPage::childOf(cells[i]);
      }
    }
    return true;
  }
};

}  // namespace

// Call it only while no iterator or fetched page is held: a pin left by the caller is reported as
// "pages left pinned". The chain is compared only when the walk succeeded, since the list of
// leaves is incomplete otherwise.
TreeShape checkTree(BPlusTree& tree) {
  Walker w{tree, {}, {}, -1};
  if (w.walk(tree.rootPageId(), 0, 0, std::string(), std::nullopt)) {
    // The chain must visit exactly the leaves, in order.
    for (size_t i = 0; i < w.leaves.size(); ++i) {
      auto frame = tree.pool().fetchPage(w.leaves[i]);
      if (!frame) {
        w.fail("fetch leaf");
        break;
      }
      const uint64_t next = tree.pool().pageOf(*frame).nextPageId();
      tree.pool().unpin(*frame, false);
      const uint64_t expected = i + 1 < w.leaves.size() ? w.leaves[i + 1] : 0;
      if (next != expected) {
        w.fail("leaf chain: " + std::to_string(w.leaves[i]) + " -> " + std::to_string(next) +
               " expected " + std::to_string(expected));
        break;
      }
    }
  }
  w.shape.leaves = w.leaves.size();
  if (w.shape.problem.empty() && tree.pool().pinnedFrames() != 0) w.fail("pages left pinned");
  return w.shape;
}

void resealPage(const std::string& path, uint64_t page_id) {
  std::string bytes = readFile(path);
  // Works on the file's bytes, not through a pool, so the tree should be closed before the call
  // and opened after it. The checksum takes up the first eight bytes of the page.
  auto* image = reinterpret_cast<uint8_t*>(&bytes[page_id * storage::bptree::kPageSize]);
  utils::coding::encodeFixed<uint64_t>(image, storage::bptree::computePageChecksum(image));
  writeFile(path, bytes);
}

}  // namespace bptree_test
