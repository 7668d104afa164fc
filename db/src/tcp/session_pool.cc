/*
 * Hands sessions out and takes them back through a mutex-guarded stack, constructing new ones
 * outside the lock.
 */
#include "db/src/tcp/session_pool.h"

#include <algorithm>

#include "db/src/tcp/session.h"

namespace tcp::session_pool {

SessionPool::SessionPool(size_t max_size) : max_size_(max_size) {
  // A max_size of 5000 reserves 1024 slots; the vector grows later if needed.
  pool_.reserve(std::min<size_t>(max_size, 1024));
}

// Defined here because destroying the pointers needs the complete Session type.
SessionPool::~SessionPool() = default;

std::unique_ptr<server::Session> SessionPool::acquire(server::Server& server) {
  std::unique_ptr<server::Session> session;
  {
    std::lock_guard lock(mu_);
    if (!pool_.empty()) {
      session = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  if (!session) session = std::make_unique<server::Session>(server);
  // Release does not reset, so reused sessions depend on this call.
  session->reset();
  return session;
}

void SessionPool::release(std::unique_ptr<server::Session> session) {
  std::unique_lock lock(mu_);
  if (pool_.size() < max_size_) {
    pool_.push_back(std::move(session));
    return;
  }
  // Unlocked first so the surplus session's destructor doesn't block other threads.
  lock.unlock();
  session.reset();
}

size_t SessionPool::idleCount() const {
  std::lock_guard lock(mu_);
  return pool_.size();
}

}  // namespace tcp::session_pool
