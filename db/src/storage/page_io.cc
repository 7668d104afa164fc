/*
 * Connects the index files' Io interface to the engine's file layer. Opening yields a PosixFile
 * that owns its file handle and forwards reads, writes, syncs and size queries to it.
 */
#include "db/src/storage/page_io.h"

#include "db/src/common/file_io.h"

namespace storage::bptree {

using utils::Error;
using utils::Result;

namespace {

namespace fio = common::file_io;

class PosixFile final : public IoFile {
 public:
  explicit PosixFile(fio::File file) : file_(std::move(file)) {}

  Result<size_t> read(std::span<uint8_t> out, uint64_t offset) override {
    return file_.read(out, offset);
  }
  Result<void> writeAll(std::span<const uint8_t> bytes, uint64_t offset) override {
    return file_.writeAll(bytes, offset);
  }
  Result<void> sync() override { return file_.sync(); }
  Result<uint64_t> size() override { return file_.size(); }

 private:
  fio::File file_;
};

class PosixIo final : public Io {
 public:
  Result<Opened> openOrCreate(const std::string& path) override {
    bool created = false;
    auto f = fio::File::open(path, fio::OpenMode::ReadWrite);
    // Trying a plain open first reveals whether the file was new, which tells the caller that its
    // directory still needs a sync. Errors other than a missing file are returned without
    // attempting creation.
    if (!f && f.error() == Error::FileNotFound) {
      f = fio::File::open(path, fio::OpenMode::CreateReadWrite);
      created = true;
    }
    if (!f) return std::unexpected(f.error());
    return Opened{std::make_unique<PosixFile>(std::move(*f)), created};
  }

  Result<void> syncDir(const std::string& dir) override { return fio::syncDir(dir); }
};

}  // namespace

// Built on first use and shared by all callers, who must not delete it.
Io& defaultIo() {
  static PosixIo io;
  return io;
}

}  // namespace storage::bptree
