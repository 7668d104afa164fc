#pragma once
// Turns SIGINT and SIGTERM into a program's orderly stop: a supervisor's
// stop request or a Ctrl-C then runs the program's stop action (the
// server's final flush, the workbench's record of interrupted tasks)
// instead of ending the process at once. Programs started afterwards must
// unblock the signals in the child (process_util's spawn does).
//
// start() blocks the two signals in the calling thread (threads created
// afterwards inherit the mask, so no other thread receives them) and waits
// for them on a thread of its own. The first signal logs INFO/main
// "Received <name>, shutting down" and runs the stop action; a signal that
// arrives before an action is set is remembered and runs the action as soon
// as it is set. Later signals are logged and otherwise ignored.
//
// Thread-safety: setStopAction and signalled may be called from any
// thread; start and the destructor from the main thread.

#include <functional>
#include <mutex>
#include <thread>

#include "lib/utils/error.h"

namespace utils::signal_watcher {

class SignalWatcher {
 public:
  SignalWatcher() = default;
  // Ends the watching thread and unblocks the signals again.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Fails with IoError when the signal descriptors cannot be created; the
  // signals then keep their default action.
  [[nodiscard]] utils::Result<void> start();

  // Installs the action the first signal runs (runs it at once when a
  // signal has already come). An empty action removes it.
  void setStopAction(std::function<void()> action);

  bool signalled() const;

 private:
  void loop();

  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::function<void()> action_;  // guarded by mu_
  bool signalled_ = false;        // guarded by mu_
};

}  // namespace utils::signal_watcher
