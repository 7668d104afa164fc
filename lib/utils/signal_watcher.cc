/*
 * Keeps the two stop signals blocked so that they wait on a descriptor, which one thread polls
 * beside an eventfd that the destructor writes to. Signal and action may come in either order:
 * loop() and setStopAction() share their state under mu_, and whichever comes second runs the
 * action.
 */
#include "lib/utils/signal_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>

#include "lib/utils/log.h"

namespace utils::signal_watcher {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

utils::Result<void> SignalWatcher::start() {
  sigset_t set = stopSignals();
  // Blocked before signalfd, since an unblocked signal would still be delivered the ordinary way.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    signal_fd_ = wake_fd_ = -1;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return utils::fail(utils::Error::IoError);
  }
  thread_ = std::thread([this] { loop(); });
  return {};
}

SignalWatcher::~SignalWatcher() {
  // Not joinable when start() never ran or failed; no descriptor is open then.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  // Joined before the closes because loop() polls both descriptors until it returns.
  thread_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SignalWatcher::loop() {
  while (true) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked first, so when both are ready the thread ends and the signal stays unread.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signal_fd_, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
    const char* name = info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
    // The action runs under the lock, so that once setStopAction({}) has
    // returned it can no longer be running (its target may then go away).
    std::lock_guard lock(mu_);
    if (signalled_) {
      utils::log::info("main", "Received %s, shutdown already in progress", name);
      continue;
    }
    signalled_ = true;
    utils::log::info("main", "Received %s, shutting down", name);
    // mu_ is not recursive, so an action that calls setStopAction() or signalled() here would
    // deadlock.
    if (action_) action_();
  }
}

void SignalWatcher::setStopAction(std::function<void()> action) {
  std::lock_guard lock(mu_);
  action_ = std::move(action);
  // Runs on the caller's thread, and again for each further action installed after the signal.
  if (signalled_ && action_) action_();
}

bool SignalWatcher::signalled() const {
  std::lock_guard lock(mu_);
  return signalled_;
}

}  // namespace utils::signal_watcher
