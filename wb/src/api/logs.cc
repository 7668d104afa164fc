#include "wb/src/api/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include "lib/utils/path.h"
#include "wb/src/api/json.h"
#include "wb/src/api/ops_common.h"
#include "wb/src/tasks/paths.h"
#include "wb/src/tasks/service_manager.h"

namespace api::logs {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultLimit = 1000;
// The most lines one window holds (the interface asks for at most 5000), and
// the most bytes of lines one reply holds: a window or a search never holds
// more than this in memory however large the file, its lines or the limit
// asked for. A line longer than that is cut to its first kMaxWindowBytes.
constexpr uint64_t kMaxLimit = 5000;
constexpr size_t kMaxWindowBytes = 4 << 20;
constexpr size_t kMaxMatches = 500;
constexpr uint64_t kLinesPerMark = 1024;
constexpr size_t kChunk = 1 << 20;
constexpr size_t kMaxIndexedFiles = 64;

// Line positions of one file as far as it has been read.
struct LineIndex {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t scanned = 0;     // bytes counted
  uint64_t newlines = 0;    // line feeds among them
  std::vector<uint64_t> marks{0};  // start of line k * kLinesPerMark
};

std::mutex g_index_mu;
std::map<std::string, LineIndex> g_index;

// Brings the file's index up to `size` bytes (read from where it stopped)
// and returns a copy of it.
utils::Result<LineIndex> indexFile(const std::string& path, int fd, const struct stat& st) {
  std::lock_guard lock(g_index_mu);
  auto it = g_index.find(path);
  if (it == g_index.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino ||
      it->second.scanned > static_cast<uint64_t>(st.st_size)) {
    if (g_index.size() >= kMaxIndexedFiles) g_index.clear();
    LineIndex fresh;
    fresh.dev = st.st_dev;
    fresh.ino = st.st_ino;
    it = g_index.insert_or_assign(path, std::move(fresh)).first;
  }
  LineIndex& idx = it->second;
  std::string buf(kChunk, '\0');
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  while (idx.scanned < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - idx.scanned));
    const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(idx.scanned));
    if (got <= 0) break;
    const char* p = buf.data();
    const char* end = p + got;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (nl == nullptr) break;
      p = static_cast<const char*>(nl) + 1;
      ++idx.newlines;
      if (idx.newlines % kLinesPerMark == 0) {
        idx.marks.push_back(idx.scanned + static_cast<uint64_t>(p - buf.data()));
      }
    }
    idx.scanned += static_cast<uint64_t>(got);
  }
  return idx;
}

// The files the viewer shows and reads. Nothing else of a service's folder
// is served: its config.yaml holds the service's keys.
bool isLogName(std::string_view name) { return name.size() >= 4 && name.ends_with(".log"); }

// Adds to a line being read, up to the longest line kept.
void appendCut(std::string& line, std::string_view more) {
  line.append(more.substr(0, kMaxWindowBytes - std::min(kMaxWindowBytes, line.size())));
}

void appendLine(std::string& out, uint64_t number, std::string_view line) {
  out += std::to_string(number);
  out.push_back('\t');
  out.append(line);
  out.push_back('\n');
}

}  // namespace

// An open descriptor, closed when dropped. Not in the unnamed namespace:
// OpenLog, declared in the header, holds one.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }
  // Closes the descriptor held and takes `fd`.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct OpenLog {
  std::string path;  // key of the line index
  Fd fd{-1};
  struct stat st {};
};

namespace {

enum class Opened : uint8_t { ok, invalid, missing };

// Opens `file` of the service folder `dir` for reading. Neither the folder
// nor the file is reached through a symbolic link, and only a regular file
// is read: a link named "x.log" could otherwise serve config.yaml with its
// keys, or any file outside. O_NONBLOCK keeps a FIFO from blocking the open
// before it can be refused; it changes nothing for regular files.
Opened openLog(const std::string& dir, const std::string& file, OpenLog& out) {
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) return errno == ENOENT ? Opened::missing : Opened::invalid;
  const int fd = ::openat(dfd.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Opened::missing : Opened::invalid;
  out.fd.reset(fd);
  if (::fstat(fd, &out.st) != 0) return Opened::invalid;
  // A folder is no file to read; a FIFO, socket or device is refused.
  if (S_ISDIR(out.st.st_mode)) return Opened::missing;
  if (!S_ISREG(out.st.st_mode)) return Opened::invalid;
  out.path = dir + "/" + file;
  return Opened::ok;
}

}  // namespace

void AppInfo::writeJson(std::string& out) const {
  json::ObjectWriter o(out);
  o.str("name", name);
  json::writeValue(o.key("services"), services);
}

void FileInfo::writeJson(std::string& out) const {
  json::ObjectWriter(out).str("name", name).uinteger("size", size).integer("modified", modified);
}

void LogsResponse::writeJson(std::string& out) const {
  json::ObjectWriter o(out);
  o.boolean("success", success);
  if (apps) json::writeValue(o.key("apps"), *apps);
  if (files) json::writeValue(o.key("files"), *files);
  o.optStr("content", content);
  if (total_lines) o.uinteger("total_lines", *total_lines);
  o.optStr("error", error);
}

std::optional<std::string> LogsApiHandler::getServiceDir(const std::string& service) const {
  auto* manager = services->serviceManager();
  if (manager == nullptr) return std::nullopt;
  for (const auto& e : *services->databases()) {
    if (e.name != service) continue;
    // The names come from stored records, which the deploy route's name
    // check never saw if written otherwise: a record named ".." must not
    // turn into a folder outside the services'.
    auto dir = tasks::paths::Paths(manager->dataDir()).serviceDir(e.app, e.name);
    if (!dir) return std::nullopt;
    return *dir;
  }
  return std::nullopt;
}

LogsResponse LogsApiHandler::listAppsAndServices() const {
  LogsResponse r;
  r.success = true;
  r.apps.emplace();
  for (const auto& e : *services->databases()) {
    const std::string app = e.app.empty() ? "default" : e.app;
    auto it = std::find_if(r.apps->begin(), r.apps->end(),
                           [&app](const AppInfo& a) { return a.name == app; });
    if (it == r.apps->end()) it = r.apps->insert(r.apps->end(), AppInfo{app, {}});
    it->services.push_back(e.name);
  }
  return r;
}

LogsResponse LogsApiHandler::listLogFiles(const std::string& service) const {
  LogsResponse r;
  auto dir = getServiceDir(service);
  if (!dir) {
    r.error = "Service not found";
    return r;
  }
  r.success = true;
  r.files.emplace();
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isLogName(name)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    r.files->push_back(FileInfo{name, static_cast<uint64_t>(st.st_size),
                                static_cast<int64_t>(st.st_mtim.tv_sec)});
  }
  return r;
}

utils::Result<LogsResponse> LogsApiHandler::readLogFile(const OpenLog& log, uint64_t offset,
                                                        uint64_t limit) const {
  LogsResponse r;
  const Fd& fd = log.fd;
  auto idx = indexFile(log.path, fd.get(), log.st);
  if (!idx) return utils::fail(idx.error());
  const uint64_t size = idx->scanned;
  // The bytes after the last line feed form one more line.
  uint64_t last_nl_end = 0;
  {
    // Only needed to know whether a trailing partial line exists.
    char c = 0;
    if (size > 0 && ::pread(fd.get(), &c, 1, static_cast<off_t>(size - 1)) == 1) {
      last_nl_end = c == '\n' ? size : size - 1;
    }
  }
  const uint64_t total = idx->newlines + (size > 0 && last_nl_end != size ? 1 : 0);
  r.success = true;
  r.total_lines = total;
  r.content.emplace();
  if (limit == 0 || offset >= total) return r;

  // Lines past the byte bound push out the window's first ones: a viewer
  // asking for the last lines gets the newest.
  limit = std::min(limit, kMaxLimit);
  std::deque<std::pair<uint64_t, std::string>> kept;
  size_t kept_bytes = 0;
  auto keep = [&](uint64_t number, std::string text) {
    kept_bytes += text.size();
    kept.emplace_back(number, std::move(text));
    while (kept_bytes > kMaxWindowBytes && kept.size() > 1) {
      kept_bytes -= kept.front().second.size();
      kept.pop_front();
    }
  };
  const uint64_t mark = std::min<uint64_t>(offset / kLinesPerMark, idx->marks.size() - 1);
  uint64_t line = mark * kLinesPerMark;
  uint64_t pos = idx->marks[mark];
  std::string carry;
  std::string buf(kChunk, '\0');
  uint64_t taken = 0;
  while (pos < size && taken < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - pos));
    const ssize_t got = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(pos));
    if (got <= 0) break;
    pos += static_cast<uint64_t>(got);
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    while (!chunk.empty() && taken < limit) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (line >= offset) appendCut(carry, chunk);
        break;
      }
      if (line >= offset) {
        appendCut(carry, chunk.substr(0, nl));
        keep(line + 1, std::move(carry));
        ++taken;
      }
      carry.clear();
      ++line;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!carry.empty() && taken < limit && line >= offset) keep(line + 1, std::move(carry));
  r.content->reserve(kept_bytes + kept.size() * 12);
  for (const auto& [number, text] : kept) appendLine(*r.content, number, text);
  return r;
}

utils::Result<LogsResponse> LogsApiHandler::searchLogFile(const OpenLog& log,
                                                          std::string_view q) const {
  LogsResponse r;
  const Fd& fd = log.fd;
  r.success = true;
  r.content.emplace();
  uint64_t matches = 0;
  uint64_t line = 0;
  std::string carry;
  std::string buf(kChunk, '\0');
  // Matches stop at the byte bound as they stop at kMaxMatches.
  bool full = false;
  auto take = [&](std::string_view text) {
    ++line;
    if (text.find(q) == std::string_view::npos) return;
    if (r.content->size() + text.size() > kMaxWindowBytes) {
      full = true;
      return;
    }
    appendLine(*r.content, line, text);
    ++matches;
  };
  uint64_t pos = 0;
  while (matches < kMaxMatches && !full) {
    const ssize_t got = ::pread(fd.get(), buf.data(), kChunk, static_cast<off_t>(pos));
    if (got <= 0) break;
    pos += static_cast<uint64_t>(got);
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    while (!chunk.empty() && matches < kMaxMatches && !full) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        appendCut(carry, chunk);
        break;
      }
      if (carry.empty()) {
        take(chunk.substr(0, std::min(nl, kMaxWindowBytes)));
      } else {
        appendCut(carry, chunk.substr(0, nl));
        take(carry);
        carry.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!carry.empty() && matches < kMaxMatches && !full) take(carry);
  r.total_lines = matches;
  return r;
}

utils::Result<std::string> LogsApiHandler::handle(const Request& req) const {
  if (!req.service) return json::serialize(listAppsAndServices());
  if (!req.file) return json::serialize(listLogFiles(*req.service));
  const std::string& file = *req.file;
  auto refuse = [](const char* error) {
    LogsResponse r;
    r.error = error;
    return json::serialize(r);
  };
  if (file.find('/') != std::string::npos || file.find('\\') != std::string::npos ||
      file == ".." || !isLogName(file) || !utils::path::checkNoNul(file)) {
    return refuse("Invalid filename");
  }
  auto dir = getServiceDir(*req.service);
  if (!dir) return utils::fail(utils::Error::ServiceNotFound);
  OpenLog log;
  switch (openLog(*dir, file, log)) {
    case Opened::ok:
      break;
    case Opened::invalid:
      return refuse("Invalid filename");
    case Opened::missing:
      return refuse("File not found");
  }
  if (req.q) {
    auto r = searchLogFile(log, *req.q);
    if (!r) return utils::fail(r.error());
    return json::serialize(*r);
  }
  auto number = [](const std::optional<std::string>& t, uint64_t fallback) -> uint64_t {
    if (!t || t->starts_with('-')) return fallback;
    auto v = ops_common::parseDecimal(*t, 0, INT64_MAX);
    return v ? static_cast<uint64_t>(*v) : fallback;
  };
  auto r = readLogFile(log, number(req.offset, 0), number(req.limit, kDefaultLimit));
  if (!r) return utils::fail(r.error());
  return json::serialize(*r);
}

}  // namespace api::logs
