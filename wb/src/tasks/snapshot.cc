/*
 * Makes a self-contained snapshot folder of one service and checks such a folder when it is read
 * back. runServiceSnapshot validates names and root, makes the folder, has the server back up into
 * it and hands the gathered paths and counts to writeSnapshot. That step moves the backup into
 * place, copies the configuration and any wasm module, and writes a manifest with sizes and
 * SHA-256 digests last. In the other direction, readManifest parses the manifest and
 * verifyIntegrity hashes the files again to compare them. From the moment the folder exists,
 * failures take back what was made, including the server's record of the backup once its name is
 * known.
 */
#include "wb/src/tasks/snapshot.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "lib/bson/document.h"
#include "lib/utils/file_read.h"
#include "lib/utils/file_write.h"
#include "lib/utils/hash.h"
#include "lib/utils/json.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"
#include "lib/utils/trusted_path.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/file_util.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/services.h"
#include "wb/src/tasks/storage.h"

namespace tasks::snapshot {

using utils::Error;
namespace log = utils::log;
using bson::document::BsonDocument;

namespace {

constexpr std::string_view kScope = "snapshot";
// Fills wasm.sha256 when a snapshot has no wasm module. It has the 64 characters of a hex SHA-256,
// and verifyIntegrity does not compare it because `present` is false then.
constexpr std::string_view kNoDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The precision of "%.*s" must be an int, and a string_view need not end in a null byte, so the
// log calls pass this length along with data().
int len(std::string_view s) { return static_cast<int>(s.size()); }

// An int32 or int64 member, in the order of preference given.
std::optional<int64_t> intField(const BsonDocument& doc, std::string_view name) {
  auto v = doc.getField(name);
  // A failed lookup and a missing field both end as nullopt; the callers turn that into 0.
  if (!v || !*v) return std::nullopt;
  if (auto* i = (*v)->getIf<int64_t>()) return *i;
  if (auto* i = (*v)->getIf<int32_t>()) return *i;
  return std::nullopt;
}

// "command" or "query" from the service's record, else "standalone".
std::string lookupServiceType(services::AppServices& registry, std::string_view service) {
  auto store = registry.storage();
  if (!store) return "standalone";
  auto found = store->findByField(storage::Store::services, "name", service);
  if (!found || !*found) return "standalone";
  auto type = services::bsonGetString((*found)->value, "service_type");
  // Any other stored text falls through to "standalone", so the manifest gets one of three known
  // values.
  if (type == "command") return "command";
  if (type == "query") return "query";
  return "standalone";
}

// The first entry with the service's name decides. Without one the result is empty, and that empty
// app is what goes to the path lookups and into the manifest.
std::string resolveApp(services::AppServices& registry, std::string_view service) {
  auto list = registry.databases();
  for (const auto& e : *list) {
    if (e.name == service) return e.app;
  }
  return {};
}

// The part after the last "/", trailing "/" ignored.
std::string_view fileNameOf(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/b/x/" has become "/b/x" by now, so the last slash is at 2 and the result is "x". A path made
  // only of slashes gives an empty view. The view points into the caller's string and must not
  // outlive it.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Holds the whole file in memory between reading and writing. It serves the configuration and the
// wasm module; the data file is renamed instead.
utils::Result<void> copyWhole(const std::string& src, const std::string& dst, mode_t mode) {
  auto bytes = file_util::readFile(src);
  if (!bytes) return utils::fail(bytes.error());
  return file_util::writeFile(dst, *bytes, mode);
}

utils::Result<uint64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return utils::fail(utils::errorFromErrno(errno, path));
  return static_cast<uint64_t>(st.st_size);
}

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// Writes `"key": ` at `depth`.
void keyAt(std::string& out, int depth, std::string_view key) {
  indent(out, depth);
  utils::json::appendString(out, key);
  out += ": ";
}

// Members of one JSON object, each on its own line.
class ObjectText {
 public:
  // The opening brace is written at once and nothing closes the object on destruction, so each
  // object needs its own close(). A nested object appends to the same string, so it must be closed
  // before its parent gets another member.
  ObjectText(std::string& out, int depth) : out_(out), depth_(depth) { out_ += "{\n"; }
  void str(std::string_view k, std::string_view v) {
    sep(k);
    utils::json::appendString(out_, v);
  }
  void num(std::string_view k, int64_t v) {
    sep(k);
    out_ += std::to_string(v);
  }
  // Separate from num because a uint64 above the int64 range would come out negative there.
  void unum(std::string_view k, uint64_t v) {
    sep(k);
    out_ += std::to_string(v);
  }
  void boolean(std::string_view k, bool v) {
    sep(k);
    out_ += v ? "true" : "false";
  }
  ObjectText object(std::string_view k) {
    // The parent's comma and key go out before the child's constructor writes its brace. With the
    // parent at depth 0, its keys are indented by 2 spaces, the child's keys by 4 and the child's
    // closing brace by 2.
    sep(k);
    return ObjectText(out_, depth_ + 1);
  }
  void close() {
    out_ += "\n";
    indent(out_, depth_);
    out_ += "}";
  }

 private:
  void sep(std::string_view k) {
    // The comma comes before each member but the first, so close() never leaves a trailing one,
    // which JSON forbids.
    if (!first_) out_ += ",\n";
    first_ = false;
    keyAt(out_, depth_ + 1, k);
  }
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// Drops the server's record of the backup `name` (the server removes the
// file still under its recorded path).
void dropServerBackup(admin_client::AdminClient& admin, std::string_view service,
                      std::string_view name) {
  // A failed drop is only logged: it changes neither the result of a finished snapshot nor the
  // error that abandon returns.
  if (auto dropped = admin.drop(operation::DocType::Backup, name); !dropped) {
    log::warn(kScope, "snapshot '%.*s': the server's backup '%.*s' stays: %s", len(service),
              service.data(), len(name), name.data(), log::errorText(dropped.error()));
  }
}

// A file name from a manifest must stay inside the snapshot directory.
utils::Result<void> checkManifestFile(std::string_view name) {
  if (!paths::checkName(name)) return utils::fail(Error::InvalidManifest);
  return {};
}

// Lenient on purpose of reading: a missing member, a non-number, NaN or a value out of range all
// become 0.
int64_t numberOf(const utils::json::Value* v) {
  if (v == nullptr || !v->isNumber()) return 0;
  if (v->isInt()) return v->asInt();
  const double d = v->asDouble();
  // Written as a negation so that NaN, for which both comparisons are false, is caught too. The
  // bounds lie just inside the int64 range of about 9.22e18, since converting a double beyond it
  // is undefined. A value such as 2.9 passes and is cut to 2.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

std::string textOf(const utils::json::Value* v, std::string_view fallback = {}) {
  if (v == nullptr || !v->isString()) return std::string(fallback);
  return v->asString();
}

}  // namespace

// Accepts only an absolute path without a ".." component. It looks at the text alone and does not
// touch the file system.
utils::Result<void> checkRoot(std::string_view root) {
  if (root.empty() || root.front() != '/') return utils::fail(Error::InvalidName);
  size_t start = 0;
  // Whole components are compared: "/a/.." yields "", "a" and "..", and the last is refused, while
  // "/a..b" passes. The last pass sets start to size + 1, which ends the loop; start equal to
  // size, after a trailing slash, is still valid for substr.
  while (start <= root.size()) {
    size_t slash = root.find('/', start);
    if (slash == std::string_view::npos) slash = root.size();
    if (root.substr(start, slash - start) == "..") return utils::fail(Error::InvalidName);
    start = slash + 1;
  }
  return {};
}

// Each section is closed before the next one opens on `top`. The keys must stay in step with those
// readManifest looks up; their order does not matter there.
std::string Manifest::toJson() const {
  std::string out;
  ObjectText top(out, 0);
  top.unum("version", version);
  top.num("created_at_ms", created_at_ms);
  ObjectText svc = top.object("service");
  svc.str("name", service.name);
  svc.str("app", service.app);
  svc.str("type", service.type);
  svc.unum("port", service.port);
  svc.close();
  ObjectText d = top.object("data");
  d.str("file", data.file);
  d.unum("size_bytes", data.size_bytes);
  d.str("sha256", data.sha256);
  d.unum("vlog_count", data.vlog_count);
  d.unum("entry_count", data.entry_count);
  d.close();
  ObjectText w = top.object("wasm");
  w.str("file", wasm.file);
  w.unum("size_bytes", wasm.size_bytes);
  w.str("sha256", wasm.sha256);
  w.boolean("present", wasm.present);
  w.close();
  ObjectText c = top.object("config");
  c.str("file", config.file);
  c.close();
  top.close();
  return out;
}

// Returns the SHA-256 as hex text. The file is read in chunks of 64 KiB, so memory use does not
// grow with the size of the data.
utils::Result<std::string> hashFile(const std::string& path) {
  // A snapshot being restored names its files: only regular ones are read.
  ORV_ASSIGN_OR_RETURN(const int fd, utils::file_read::openRegular(AT_FDCWD, path, {}));
  utils::hash::Sha256 sha;
  std::vector<uint8_t> buf(65'536);
  off_t offset = 0;
  while (true) {
    // One chunk: fill the buffer until it is full or the file ends.
    size_t filled = 0;
    // pread may return fewer bytes than asked for, so it is repeated until the chunk is full. A
    // file of 100,000 bytes gives one chunk of 65,536 and one of 34,464.
    while (filled < buf.size()) {
      const ssize_t n = ::pread(fd, buf.data() + filled, buf.size() - filled, offset);
      if (n < 0) {
        // A signal interrupted the read before any byte came; offset is unchanged, so the same
        // range is read again.
        if (errno == EINTR) continue;
        // Taken before close, which may overwrite errno.
        const Error e = utils::errorFromErrno(errno, path);
        ::close(fd);
        return utils::fail(e);
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
      offset += n;
    }
    // Reached when the file is empty or its size is an exact multiple of the buffer. An empty file
    // thus gets the digest of zero bytes.
    if (filled == 0) break;
    sha.update(std::span<const uint8_t>(buf.data(), filled));
    // A chunk that is not full means the end was seen, so no further read is needed.
    if (filled < buf.size()) break;
  }
  ::close(fd);
  const auto digest = sha.finish();
  return utils::hash::toHex(digest);
}

namespace {

// writeSnapshot's work; each file it puts in place is named in `written`.
utils::Result<Manifest> assembleSnapshot(const SnapshotInputs& in,
                                         std::vector<std::string>& written) {
  const std::string data_path = in.snapshot_dir + "/data.orvane";
  const std::string config_path = in.snapshot_dir + "/service.yaml";
  const std::string wasm_path = in.snapshot_dir + "/service.wasm";
  const std::string manifest_path = in.snapshot_dir + "/manifest.json";
  // A rename avoids a second full copy of the data but works only within one file system. If it
  // fails, `written` is still empty and the backup stays where it was. If a later step fails,
  // writeSnapshot unlinks data_path, and the backup is gone with it.
  if (::rename(in.data_src_path.c_str(), data_path.c_str()) != 0) {
    return utils::fail(utils::errorFromErrno(errno, in.data_src_path));
  }
  written.push_back(data_path);
  // The configuration holds the service's admin key.
  written.push_back(config_path);
  // The target was named in `written` before the copy began, because a write that fails midway can
  // leave a partial file that also has to go. The same order holds for the wasm module and the
  // manifest.
  ORV_TRY(copyWhole(in.config_src_path, config_path, file_util::kPrivateFileMode));
  if (in.wasm_src_path) {
    written.push_back(wasm_path);
    ORV_TRY(copyWhole(*in.wasm_src_path, wasm_path, file_util::kPrivateFileMode));
  }

  // Version and file names are not set here, so the defaults in Manifest have to agree with the
  // names used above.
  Manifest m;
  m.created_at_ms = in.created_at_ms;
  m.service = in.service;
  auto data_size = fileSize(data_path);
  if (!data_size) return utils::fail(data_size.error());
  // The digest is taken from the file in the snapshot, not from its source, so it describes what
  // verifyIntegrity will read later.
  auto data_digest = hashFile(data_path);
  if (!data_digest) return utils::fail(data_digest.error());
  m.data.size_bytes = *data_size;
  m.data.sha256 = std::move(*data_digest);
  m.data.entry_count = in.data_entry_count;
  m.data.vlog_count = in.data_vlog_count;
  m.wasm.sha256 = std::string(kNoDigest);
  if (in.wasm_src_path) {
    auto size = fileSize(wasm_path);
    if (!size) return utils::fail(size.error());
    auto digest = hashFile(wasm_path);
    if (!digest) return utils::fail(digest.error());
    m.wasm.size_bytes = *size;
    m.wasm.sha256 = std::move(*digest);
    m.wasm.present = true;
  }
  written.push_back(manifest_path);
  // Written last because it records sizes and digests of files that must already be in place.
  ORV_TRY(file_util::writeFile(manifest_path, m.toJson(), file_util::kPrivateFileMode));
  return m;
}

}  // namespace

utils::Result<Manifest> writeSnapshot(const SnapshotInputs& in) {
  std::vector<std::string> written;
  auto m = assembleSnapshot(in, written);
  // A snapshot without its manifest is none; its data and key go.
  if (!m) {
    // Results are ignored, since a path may have been named before its file was created. The
    // folder itself stays and is left to the caller.
    for (const std::string& path : written) ::unlink(path.c_str());
  }
  return m;
}

// Checks come first and create nothing. After the folder is made, each failure must leave through
// abandon. `refusal` may be null and is filled only where the root is refused as UnsafePath.
utils::Result<RunResult> runServiceSnapshot(services::AppServices& registry,
                                            admin_client::AdminClient& admin,
                                            const RunOptions& options, std::string_view service,
                                            std::string* refusal) {
  if (service.empty()) return utils::fail(Error::MissingService);
  // The service name becomes part of the snapshot's folder name, so it is checked before it is
  // used.
  ORV_TRY(paths::checkName(service));
  const int64_t now = utils::time::nowMillis();

  // The service's configuration names where a snapshot without a root
  // goes, and the folder its server backs up into only.
  std::string root = options.root_override;
  if (!root.empty()) ORV_TRY(checkRoot(root));
  std::string name = options.name_override;
  // Service "orders" at 1234 gives "orders-1234". The same `now` goes into the manifest, so the
  // default name and created_at_ms agree.
  if (name.empty()) name = std::string(service) + "-" + std::to_string(now);
  ORV_TRY(paths::checkName(name));
  std::string exchange;
  auto config = admin.getConfig();
  if (!config) {
    log::error(kScope, "snapshot '%.*s': getConfig failed: %s", len(service), service.data(),
               log::errorText(config.error()));
    // A root given is still judged by the server.
    if (root.empty()) return utils::fail(Error::FailedToReadConfig);
  } else if (auto doc = BsonDocument::init(*config); !doc) {
    if (root.empty()) return utils::fail(Error::FailedToParseConfig);
  } else {
    const auto text = [&](std::string_view key) {
      auto v = doc->getString(key);
      // A failed lookup and an absent key both read as empty text, which the checks below treat as
      // not configured.
      return v && *v ? std::string(**v) : std::string();
    };
    exchange = text("exchange_dir");
    // The root from the options wins; backup_dir is used only without one.
    if (root.empty()) root = text("backup_dir");
    if (root.empty()) return utils::fail(Error::BackupDirNotConfigured);
  }
  // A root the server would refuse to back up into is refused before
  // anything is made.
  if (auto outside = paths::outsideExchange(root, exchange)) {
    log::error(kScope, "snapshot '%.*s': root %s refused: %s", len(service), service.data(),
               root.c_str(), outside->c_str());
    if (refusal != nullptr) *refusal = *outside;
    return utils::fail(Error::UnsafePath);
  }

  const std::string dir = root + "/" + name;

  // The folder receives a copy of every document and of the admin key, so
  // it is made here, fresh and private: one that exists already (and could
  // hold links planted by someone else) is refused, and so is a root that
  // another user controls or reaches through a link of theirs. The folders
  // of the root that this call makes go again when the snapshot fails.
  const std::vector<std::string> made_root = file_util::missingFolders(root);
  // made_root was listed before checkFolder ran, as folders created by that call could not be told
  // from older ones afterwards.
  std::string doubt;
  auto made = utils::trusted_path::checkFolder(
      root, {.scope = kScope, .purpose = "snapshot", .create_mode = file_util::kPrivateDirMode},
      &doubt);
  // Handled apart from other errors so that the caller can be told which folder or link raised the
  // doubt.
  if (!made && made.error() == Error::UnsafePath) {
    file_util::removeEmptyFolders(made_root);
    if (refusal != nullptr) {
      *refusal = "a folder or link on the way is not the workbench's own: " + doubt;
    }
    return utils::fail(Error::UnsafePath);
  }
  // Runs only when the root passed, and reuses `made` so that both kinds of failure share the
  // branch below.
  if (made) made = utils::file_write::makeNewDir(AT_FDCWD, dir, file_util::kPrivateDirMode);
  if (!made) {
    log::error(kScope, "snapshot '%.*s': mkdir %s failed: %s", len(service), service.data(),
               dir.c_str(), log::errorText(made.error()));
    // abandon must not be used here: `dir` may be an existing snapshot, and its remove_all would
    // delete that. Only the root folders made by this call are removed.
    file_util::removeEmptyFolders(made_root);
    // PathAlreadyExists is kept so that the caller can tell a taken name from other failures.
    return utils::fail(made.error() == Error::PathAlreadyExists ? Error::PathAlreadyExists
                                                                : Error::SnapshotAssemblyFailed);
  }
  // A failed snapshot takes back what it made: a full copy of the data left
  // in a folder nobody lists is only a risk and a waste of room.
  std::string backup_name;
  const auto abandon = [&](Error e) -> utils::Result<RunResult> {
    // backup_name is captured by reference and stays empty until the server's summary has been
    // read, so earlier failures skip the drop.
    if (!backup_name.empty()) dropServerBackup(admin, service, backup_name);
    // The error_code form does not throw on a file system error, so the cleanup goes on and the
    // caller gets the original error.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      log::warn(kScope, "snapshot '%.*s': cannot remove %s: %s", len(service), service.data(),
                dir.c_str(), ec.message().c_str());
    }
    // Comes after `dir` is removed, because the root is not empty while it still holds that
    // folder.
    file_util::removeEmptyFolders(made_root);
    return utils::fail(e);
  };

  auto summary_bytes = admin.backup(dir);
  if (!summary_bytes) {
    log::error(kScope, "snapshot '%.*s': engine backup failed: %s", len(service), service.data(),
               log::errorText(summary_bytes.error()));
    return abandon(Error::BackupFailed);
  }
  auto summary = BsonDocument::init(*summary_bytes);
  if (!summary) return abandon(Error::SnapshotAssemblyFailed);
  auto backup_path = summary->getString("backup_path");
  if (!backup_path || !*backup_path) return abandon(Error::SnapshotAssemblyFailed);
  // The record is dropped by file name, so "/r/orders-1234/b" gives "b". Once this is set, abandon
  // drops the server's record as well.
  backup_name = std::string(fileNameOf(**backup_path));

  const std::string app = resolveApp(registry, service);
  const paths::Paths paths(registry.wbConfig().getDataDir());
  auto config_path = paths.serviceConfig(app, service);
  auto wasm_path = paths.serviceWasm(app, service);
  if (!config_path || !wasm_path) return abandon(Error::SnapshotAssemblyFailed);

  SnapshotInputs in;
  in.snapshot_dir = dir;
  in.service.name = std::string(service);
  in.service.app = app;
  in.service.type = lookupServiceType(registry, service);
  // Port 0 records that no port is known for the service.
  in.service.port = registry.getPortForService(service).value_or(0);
  in.data_src_path = std::string(**backup_path);
  // A count missing from the summary is recorded as 0 and does not fail the snapshot.
  in.data_vlog_count = static_cast<uint32_t>(intField(*summary, "vlog_count").value_or(0));
  in.data_entry_count = static_cast<uint64_t>(intField(*summary, "entry_count").value_or(0));
  in.config_src_path = *config_path;
  // Without a module wasm_src_path stays unset, which leads to `present` being false in the
  // manifest.
  if (file_util::exists(*wasm_path)) in.wasm_src_path = *wasm_path;
  in.created_at_ms = now;

  auto written = writeSnapshot(in);
  if (!written) {
    log::error(kScope, "snapshot '%.*s': assembly failed: %s", len(service), service.data(),
               log::errorText(written.error()));
    // writeSnapshot has already unlinked its files; abandon removes the folder, the server's
    // record and the new root folders.
    return abandon(Error::SnapshotAssemblyFailed);
  }
  // The snapshot holds its own copy; a backup left behind only takes room.
  if (!backup_name.empty()) dropServerBackup(admin, service, backup_name);
  return RunResult{dir, name};
}

// Strict about the version and the file names, lenient about the rest: a missing section keeps the
// defaults of Manifest, while a missing member of a section that is there reads as 0 or empty
// text.
utils::Result<Manifest> readManifest(const std::string& dir) {
  auto text = file_util::readFile(dir + "/manifest.json");
  if (!text) return utils::fail(text.error());
  auto json = utils::json::parse(*text);
  if (!json) return utils::fail(json.error());
  if (!json->isObject()) return utils::fail(Error::InvalidManifest);
  const auto* version = json->find("version");
  if (version == nullptr || !version->isInt()) return utils::fail(Error::InvalidManifest);
  // Checked before other members are read, so a manifest of another version gets its own error and
  // not one about its layout.
  if (version->asInt() != kManifestVersion) return utils::fail(Error::UnsupportedManifestVersion);

  Manifest m;
  m.created_at_ms = numberOf(json->find("created_at_ms"));
  const auto object = [&](std::string_view key) -> const utils::json::Value* {
    const auto* v = json->find(key);
    // A section of the wrong type counts as missing.
    return v != nullptr && v->isObject() ? v : nullptr;
  };
  if (const auto* s = object("service")) {
    m.service.name = textOf(s->find("name"));
    m.service.app = textOf(s->find("app"));
    m.service.type = textOf(s->find("type"));
    m.service.port = static_cast<uint16_t>(numberOf(s->find("port")));
  }
  if (const auto* d = object("data")) {
    m.data.file = textOf(d->find("file"));
    m.data.sha256 = textOf(d->find("sha256"));
    m.data.size_bytes = static_cast<uint64_t>(numberOf(d->find("size_bytes")));
    m.data.entry_count = static_cast<uint64_t>(numberOf(d->find("entry_count")));
    m.data.vlog_count = static_cast<uint32_t>(numberOf(d->find("vlog_count")));
  }
  if (const auto* w = object("wasm")) {
    m.wasm.file = textOf(w->find("file"));
    m.wasm.sha256 = textOf(w->find("sha256"));
    m.wasm.size_bytes = static_cast<uint64_t>(numberOf(w->find("size_bytes")));
    const auto* present = w->find("present");
    // Only a real JSON true counts; a 1 or "true" leaves the module marked as absent.
    m.wasm.present = present != nullptr && present->isBool() && present->asBool();
  }
  if (const auto* c = object("config")) m.config.file = textOf(c->find("file"));
  // The file names come from a file that anyone with access to the
  // snapshot directory could have edited.
  ORV_TRY(checkManifestFile(m.data.file));
  ORV_TRY(checkManifestFile(m.config.file));
  // Without a module its file name is not used, so it is not checked.
  if (m.wasm.present) ORV_TRY(checkManifestFile(m.wasm.file));
  return m;
}

// Covers the files that have a digest in the manifest: the data and, if present, the wasm module.
// Names are checked again because a Manifest can also reach this call without passing through
// readManifest.
utils::Result<void> verifyIntegrity(const std::string& dir, const Manifest& manifest) {
  ORV_TRY(checkManifestFile(manifest.data.file));
  auto data = hashFile(dir + "/" + manifest.data.file);
  if (!data) return utils::fail(data.error());
  // An exact text comparison, so the manifest must hold the digest in the same hex form that
  // hashFile returns. A file that cannot be read gives its own error, not a mismatch.
  if (*data != manifest.data.sha256) return utils::fail(Error::ManifestIntegrityMismatch);
  if (manifest.wasm.present) {
    ORV_TRY(checkManifestFile(manifest.wasm.file));
    auto wasm = hashFile(dir + "/" + manifest.wasm.file);
    if (!wasm) return utils::fail(wasm.error());
    if (*wasm != manifest.wasm.sha256) return utils::fail(Error::ManifestIntegrityMismatch);
  }
  return {};
}

}  // namespace tasks::snapshot
