#pragma once
// Sessions kept for reuse: a connection takes one when it starts and gives
// it back when it ends, so an accepted connection needs no new session
// memory when an idle one is available. The most recently returned session
// is reused first; at most `max_size` idle sessions are kept, the others
// are destroyed on release.
//
// Thread-safety: acquire and release may be called from any thread; one
// mutex guards the idle list.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tcp::server {
class Server;
class Session;
}  // namespace tcp::server

namespace tcp::session_pool {

class SessionPool {
 public:
  explicit SessionPool(size_t max_size);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // A session ready for a new connection of `server` (reset: logged out, no
  // shutdown pending), reused or new.
  std::unique_ptr<server::Session> acquire(server::Server& server);
  // Keeps the session for reuse or destroys it.
  void release(std::unique_ptr<server::Session> session);

  size_t idleCount() const;

 private:
  const size_t max_size_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<server::Session>> pool_;  // guarded by mu_
};

}  // namespace tcp::session_pool
