/*
 * Plays the query node's side of log shipping over loopback TCP, so that a test can choose each
 * answer and see what was shipped. One thread accepts connections and gives each its own thread,
 * which reads frames in a loop, tracks whether that connection has logged in, records what arrives
 * and replies by the settings in force. Those threads and the test share the key, the recorded
 * lists and the hold limit under one mutex. The remaining helpers claim ports across test
 * processes, build a config and documents, read back log records and capture log output.
 */
#include "db/tests/repl/repl_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <variant>

#include "db/src/common/common.h"
#include "db/src/replication/repl_wal.h"
#include "lib/bson/document.h"
#include "lib/proto/frame.h"
#include "lib/proto/packet.h"
#include "lib/proto/protoa/packet.h"
#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"

namespace repl_test {

namespace {

// A single recv may return part of what was asked, so it loops until n bytes are in. A closed
// connection and an error both give false; n of 0 gives true without reading.
bool readExact(int fd, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the whole test process.
bool writeAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// A reply that can't be encoded and one that can't be sent both give false, and serve ends the
// connection on either.
bool reply(int fd, proto::operation::Status status,
           std::optional<std::string_view> data = std::nullopt) {
  utils::buffer::Buffer buf(256);
  proto::packet::Packet p{.op = proto::operation::Reply{.status = status, .data = data}};
  auto frame = proto::frame::encodeFrame(p, buf);
  return frame && writeAll(fd, *frame);
}

// Stalled is kept apart from failed because serve counts the stalls.
enum class Sent : uint8_t { all, failed, stalled };

// Writes `bytes`, failing once nothing of them was taken for `stall_ms`.
Sent writeWithin(int fd, std::span<const uint8_t> bytes, uint64_t stall_ms) {
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    // A limit of 0 waits without end. The wait starts afresh on each pass, so the limit bounds one
    // pause and not the whole write.
    const int ready = ::poll(&p, 1, stall_ms == 0 ? -1 : static_cast<int>(stall_ms));
    if (ready == 0) return Sent::stalled;
    if (ready < 0) return Sent::failed;
    // Poll promises only some room. Without MSG_DONTWAIT a send of the whole rest could block in
    // the kernel past the limit; with it the loop returns to poll for what is left.
    ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return Sent::failed;
    done += static_cast<size_t>(r);
  }
  return Sent::all;
}

// Port 0 lets the kernel choose, and `bound` receives the port really in use. On failure the
// result is -1 and `bound` is left as it was.
int listenOn(uint16_t port, uint16_t& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a node listen again on its port while connections of its earlier run still linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound = ntohs(sa.sin_port);
  return fd;
}

// Test processes run side by side and each takes ports from the same
// range. A port stays claimed by the process that took it for as long as
// that process lives (a lock on a file named by the port, dropped by the
// kernel when the process ends), so a node that is down between restarts
// keeps its port: no other test process takes it meanwhile.
bool claimPort(uint16_t port) {
  static std::mutex mu;
  static std::set<uint16_t> claimed;  // GUARDED_BY(mu)
  std::lock_guard lock(mu);
  if (claimed.contains(port)) return false;
  const std::string dir = "/tmp/orvane-test-ports-" + std::to_string(::getuid());
  struct stat st{};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Uses lstat so that a symbolic link counts as a link and not as the directory it points to. Any
  // permission for group or others is refused: 0700 passes, while 0755 leaves 055 under the mask
  // and fails.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return false;  // not ours alone: claim nothing through it
  }
  const std::string file = dir + "/" + std::to_string(port);
  // The lock belongs to the open file, so a child program that inherited the descriptor would hold
  // the claim after this process ended; O_CLOEXEC prevents that.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a port held by another process fail at once, so the caller can try the next one
  // instead of waiting for that process to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  claimed.insert(port);  // the descriptor stays open: the claim lasts the process
  return true;
}

}  // namespace

// The accept thread starts only after the socket and port are set, as it uses the socket at once.
// If listening fails there is no thread, and the destructor skips the socket.
FakeQueryNode::FakeQueryNode(uint16_t port, std::string uid, std::string key)
    : uid_(std::move(uid)), key_(std::move(key)) {
  listen_fd_ = listenOn(port, port_);
  if (listen_fd_ >= 0) accept_thread_ = std::thread([this] { acceptLoop(); });
}

// Applies to logins from now on. A connection that has already logged in stays so, because serve
// keeps that state for itself.
void FakeQueryNode::setKey(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

// A login with this key is refused with the key-replaced message and isn't counted as a failed
// login. An empty string turns this off.
void FakeQueryNode::setReplacedKey(std::string key) {
  std::lock_guard lock(mu_);
  replaced_key_ = std::move(key);
}

// The order matters. The accept thread is joined first, since it adds to the lists of descriptors
// and threads used next. Shutting the connections down then wakes threads blocked in recv. The
// lock is dropped before joining them, because each takes it on its way out, and each closes its
// own descriptor.
FakeQueryNode::~FakeQueryNode() {
  stopping_ = true;
  release();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conn_threads_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Threads already waiting check again against the new limit, so raising it lets some go on and 0
// lets all of them go.
void FakeQueryNode::holdAfter(size_t n) {
  {
    std::lock_guard lock(mu_);
    hold_after_ = n;
  }
  released_.notify_all();
}

std::vector<uint64_t> FakeQueryNode::pairingChecks() const {
  std::lock_guard lock(mu_);
  return pairing_checks_;
}

std::vector<std::pair<uint64_t, std::string>> FakeQueryNode::positionChecks() const {
  std::lock_guard lock(mu_);
  return position_checks_;
}

// Returns a copy made under the lock, so a test can walk it while connection threads go on adding.
std::vector<Received> FakeQueryNode::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void FakeQueryNode::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Counted before the refusal below, so refused connections are included.
    ++connections_;
    if (answer_ == Answer::refuse) {
      ::close(fd);
      continue;
    }
    // Looked at once per connection: one accepted before a reply size was set keeps the default
    // buffers.
    if (reply_bytes_.load() > 0) {
      // Small buffers, kept small (no autotuning): the replies outgrow them
      // at once, as they outgrow larger ones with more changes.
      const int send_size = 64 * 1024, receive_size = 16 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_size, sizeof(send_size));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_size, sizeof(receive_size));
    }
    {
      std::lock_guard lock(mu_);
      // Listed before its thread starts. A thread that finished first would find nothing to erase
      // and leave a closed descriptor in the list.
      open_fds_.push_back(fd);
    }
    conn_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Handles one connection until a read or a reply fails. Each frame is a four-byte length and then
// that many bytes; client packets (login, flush) and admin packets (shipped changes and checks)
// take separate branches.
void FakeQueryNode::serve(int fd) {
  bool logged_in = false;
  for (;;) {
    uint8_t prefix[4];
    if (!readExact(fd, prefix, 4)) break;
    std::vector<uint8_t> bytes(utils::coding::decodeFixed<uint32_t>(prefix));
    if (!readExact(fd, bytes.data(), bytes.size())) break;
    // The frame is read and dropped with the connection left open, so the peer waits for a reply
    // that doesn't come.
    if (answer_ == Answer::silent) continue;
    if (!proto::frame::routesToAdmin(bytes)) {
      auto p = proto::packet::Packet::deserialize(std::span<const uint8_t>(bytes));
      if (p && std::holds_alternative<proto::operation::Flush>(p->op)) {
        if (logged_in) ++flushes_;
        if (!reply(fd, logged_in ? proto::operation::Status::ok : proto::operation::Status::err)) {
          break;
        }
        continue;
      }
      const auto* auth = p ? std::get_if<proto::operation::Authenticate>(&p->op) : nullptr;
      bool replaced = false;
      {
        std::lock_guard lock(mu_);
        // Set anew by each packet here that isn't a flush, so a wrong key, or a packet that is no
        // login at all, also ends an earlier login on this connection.
        logged_in = auth != nullptr && auth->uid == uid_ && auth->key == key_;
        replaced = !logged_in && auth != nullptr && auth->uid == uid_ &&
                   !replaced_key_.empty() && auth->key == replaced_key_;
      }
      if (logged_in) ++logins_;
      if (replaced) {
        if (!reply(fd, proto::operation::Status::err,
                   proto::operation::formatError(proto::operation::ErrorCode::invalid_credentials,
                                                 ::common::common::kKeyReplacedMessage))) {
          break;
        }
        continue;
      }
      if (logged_in) {
        if (!reply(fd, proto::operation::Status::ok)) break;
        continue;
      }
      // As a server refuses a wrong key.
      ++failed_logins_;
      const auto code = proto::operation::ErrorCode::invalid_credentials;
      if (!reply(fd, proto::operation::Status::err,
                 proto::operation::formatError(code, proto::operation::toName(code)))) {
        break;
      }
      continue;
    }
    auto p = proto::protoa::packet::Packet::deserialize(std::span<const uint8_t>(bytes));
    const auto* ship = p ? std::get_if<proto::protoa::operation::ShipWal>(&p->op) : nullptr;
    if (ship == nullptr || !logged_in) {
      if (ship != nullptr) ++unauthenticated_;
      if (!reply(fd, proto::operation::Status::err)) break;
      continue;
    }
    if (ship->op_kind == static_cast<uint8_t>(::common::common::ShipKind::pairing_check)) {
      {
        std::lock_guard lock(mu_);
        pairing_checks_.push_back(ship->lsn);
      }
      const uint64_t own = own_documents_.load();
      // With own documents up to LSN 50, a check at 40 is refused and one at 50 passes. An own
      // value of 0 means no documents, and passes at any LSN.
      const bool paired = own == 0 || own <= ship->lsn;
      const std::string refusal = R"({"code":1500,"message":"the query node holds documents )"
                                  R"(written up to LSN )" + std::to_string(own) + R"("})";
      const bool sent = predates_pairing_ ? reply(fd, proto::operation::Status::err, kUnknown)
                        : paired          ? reply(fd, proto::operation::Status::ok)
                                          : reply(fd, proto::operation::Status::err, refusal);
      if (!sent) break;
      continue;
    }
    if (ship->op_kind == static_cast<uint8_t>(::common::common::ShipKind::history_check)) {
      std::string report;
      {
        // Copied out so that the lock isn't held while sending, when a slow peer would hold up the
        // other connections.
        std::lock_guard lock(mu_);
        report = restored_report_;
      }
      const bool sent = predates_pairing_ ? reply(fd, proto::operation::Status::err, kUnknown)
                        : report.empty()  ? reply(fd, proto::operation::Status::ok)
                                          : reply(fd, proto::operation::Status::ok, report);
      if (!sent) break;
      continue;
    }
    // There is no reply here: the check goes on to the ordinary path below, so it is also recorded
    // among the received changes, can be held, and is answered like them.
    if (ship->op_kind == static_cast<uint8_t>(::common::common::ShipKind::position_check)) {
      std::lock_guard lock(mu_);
      position_checks_.emplace_back(ship->lsn, std::string(ship->data));
    }
    if (ship->op_kind == static_cast<uint8_t>(::common::common::ShipKind::log_sync)) {
      // Log syncs never enter the received list, so they don't count towards the hold limit. When
      // both refusal flags are set, the unknown-operation reply wins.
      const bool synced = answer_ == Answer::ok && !refuse_log_sync_ && !fail_log_sync_;
      if (synced) ++log_syncs_;
      const bool sent = synced            ? reply(fd, proto::operation::Status::ok)
                        : refuse_log_sync_ ? reply(fd, proto::operation::Status::err, kUnknown)
                                           : reply(fd, proto::operation::Status::err, kRefusal);
      if (!sent) break;
      continue;
    }
    const bool ok = answer_ == Answer::ok;
    if (ok) {
      std::unique_lock lock(mu_);
      received_.push_back(Received{ship->op_kind, std::string(ship->store_ns), ship->lsn,
                                   ship->doc_id, ship->timestamp, std::string(ship->data)});
      // The change is recorded before its reply is held. With a limit of 3, the first two are
      // answered and the third waits. The count runs over all connections, and waiting gives up
      // the lock, so the test can still read the lists.
      released_.wait(lock, [&] {
        return hold_after_ == 0 || received_.size() < hold_after_ || stopping_;
      });
    }
    // The size is read once, so the data and the buffer agree even if the test changes it
    // meanwhile.
    if (const size_t size = reply_bytes_.load(); ok && size > 0) {
      const std::string data(size, 'r');
      utils::buffer::Buffer buf(size + 256);
      proto::packet::Packet large{
          .op = proto::operation::Reply{.status = proto::operation::Status::ok, .data = data}};
      auto frame = proto::frame::encodeFrame(large, buf);
      if (!frame) break;
      const Sent sent = writeWithin(fd, *frame, stall_limit_ms_.load());
      if (sent == Sent::stalled) ++stalls_;
      if (sent != Sent::all) break;
      continue;
    }
    const bool sent = ok ? reply(fd, proto::operation::Status::ok)
                         : reply(fd, proto::operation::Status::err, kRefusal);
    if (!sent) break;
  }
  // Erased before it is closed, both under the lock: a closed number may be handed out again at
  // once, and the destructor must not shut down a descriptor that is no longer this one.
  std::lock_guard lock(mu_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

// Gives two lowercase digits per byte, so "K" (0x4B) becomes "4b". The loop variable is unsigned
// because a negative char would index outside the digits.
std::string hexOf(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

uint16_t unusedPort() {
  // Nodes restart on the port they were given. A port the kernel hands out
  // (port 0, or an outgoing connection's own) could be taken by another
  // test's server or client while the node is down, so these come from
  // below the kernel's range (and above the ports deployed services use),
  // each claimed for this process alone.
  constexpr uint16_t kFirst = 26000, kCount = 6000;
  std::random_device seed;
  const uint16_t start = static_cast<uint16_t>(seed() % kCount);
  for (uint16_t i = 0; i < kCount; ++i) {
    // Wraps within 26000 to 31999: from a start of 5999 the first try is 31999 and the next 26000.
    // The random start keeps processes running side by side from all trying the same ports first.
    const uint16_t candidate = static_cast<uint16_t>(kFirst + (start + i) % kCount);
    if (!claimPort(candidate)) continue;
    uint16_t bound = 0;
    const int fd = listenOn(candidate, bound);
    if (fd < 0) continue;  // someone outside the tests holds it: keep it claimed, unused
    ::close(fd);
    return candidate;
  }
  // Reached when none of the range could be had; the kernel's choice is returned without a claim.
  uint16_t port = 0;
  ::close(listenOn(0, port));
  return port;
}

::common::config::Config commandConfig(const std::string& base, uint16_t port,
                                       uint64_t sync_interval_ms) {
  ::common::config::Config c;
  c.service_type = "command";
  c.base_dir = base;
  c.paths.wal = base + "/wals";
  c.buffers.wal = 1 << 20;
  c.replica.enabled = true;
  c.replica.address = "127.0.0.1";
  c.replica.port = port;
  c.replica.sync_interval_ms = sync_interval_ms;
  // A FakeQueryNode used with this config must be given the same user and key, or it refuses the
  // login.
  c.replica.user_id = "admin";
  c.replica.key = "secret-key";
  return c;
}

// Copies the records into strings of their own, as the scan result ends with this function.
std::vector<std::string> recordsOf(const std::string& file) {
  const auto scan = replication::repl_wal::scanRecords(file);
  return std::vector<std::string>(scan.packets.begin(), scan.packets.end());
}

// `n` tells documents apart and `pad` sets their size; with 0 the field is still there, holding an
// empty string.
std::string bsonDoc(int64_t n, size_t pad) {
  bson::BsonDocument d;
  (void)d.putInt64("n", n);
  (void)d.putString("pad", std::string(pad, 'x'));
  return d.release();
}

// Sends the log's output to a file in this object's own directory for as long as it lives.
LogCapture::LogCapture() {
  fd_ = ::open((dir_.path() + "/log").c_str(), O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0644);
  utils::log::setStderrFdForTesting(fd_);
}

LogCapture::~LogCapture() {
  // Put back before the descriptor is closed, or later log lines would go to a closed descriptor
  // or to whatever file reused its number.
  utils::log::setStderrFdForTesting(-1);
  if (fd_ >= 0) ::close(fd_);
}

// Reads the file again on each call, so later calls see later lines. A last line without a newline
// counts too, and an empty text matches every line.
std::vector<std::string> LogCapture::matching(std::string_view text) const {
  const std::string all = orv_test::readFile(dir_.path() + "/log");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    std::string line = all.substr(pos, nl - pos);
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
    pos = nl + 1;
  }
  return out;
}

}  // namespace repl_test
