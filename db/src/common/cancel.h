#pragma once
// Lets a request's long work learn that nobody waits for it any more: its
// client went, or the server is stopping.
//
// The thread that serves a request opens a Scope with a test that tells
// whether the work should stop; the loops of that work (the query
// executor's walks, sorts and aggregations) ask requested() once per step
// and end with Canceled when it says so. The test runs at the
// kStepsPerCheck-th step, then at most every kCheckIntervalMs (read every
// kStepsPerCheck steps), so a step costs a counter increment and, now and
// then, a clock read. A step that does the work of many (a match over a
// wide document, a filter of thousands of conditions) counts as that many
// (charge()), so the test runs by the work done, not by the steps taken.
// Once the test has said stop, the answer stays stop until the scope
// closes, so a caller that finished a walk early can tell a cut walk from
// a whole one with stopped().
//
// Work on a thread without a scope (start-up, the application host, the
// admin's export) is never stopped this way.
//
// Thread-safety: a scope and the answers belong to the thread that opened
// it; the test it is given may read state other threads change.

#include <cstdint>
#include <functional>
#include <memory>

#include "lib/utils/error.h"

namespace common::cancel {

struct ScopeState;

// The most time between two runs of a scope's test while its work runs,
// and the steps between two looks at the clock.
inline constexpr int64_t kCheckIntervalMs = 20;
inline constexpr uint32_t kStepsPerCheck = 16;

class Scope {
 public:
  // Makes `should_stop` the test of the work this thread does until the
  // scope closes. Scopes nest: the inner one is asked while it is open.
  explicit Scope(std::function<bool()> should_stop);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::unique_ptr<ScopeState> state_;
  ScopeState* outer_;  // the scope this one is nested in, if any
};

// True when the work of this thread should stop: the test of its scope
// said so now or earlier. Runs the test when kCheckIntervalMs has passed
// since its last run. False without a scope.
bool requested();

// Counts `steps` more steps of work of this thread's scope, which the next
// requested() weighs as it weighs its own: a single step of a walk that
// did the work of thousands brings the next look at the clock as near as
// thousands of steps would. Nothing without a scope.
void charge(uint64_t steps);

// True when the test of this thread's scope has said stop (never runs it).
bool stopped();

// Fails with Canceled when requested() is true.
[[nodiscard]] inline utils::Result<void> check() {
  if (requested()) return utils::fail(utils::Error::Canceled);
  return {};
}

}  // namespace common::cancel
