#include "db/src/common/cancel.h"

#include <utility>

#include "lib/utils/time.h"

namespace common::cancel {

namespace {

int64_t nowMillis() { return utils::time::monotonicMillis(); }

}  // namespace

struct ScopeState {
  std::function<bool()> should_stop;
  int64_t next_check_ms = 0;
  // Steps since the last look at the clock.
  uint64_t steps = 0;
  bool stopped = false;
};

namespace {
// The innermost open scope of this thread.
thread_local ScopeState* current = nullptr;
}  // namespace

Scope::Scope(std::function<bool()> should_stop)
    : state_(std::make_unique<ScopeState>(
          ScopeState{std::move(should_stop), nowMillis(), 0, false})),
      outer_(current) {
  current = state_.get();
}

Scope::~Scope() { current = outer_; }

bool requested() {
  ScopeState* s = current;
  if (s == nullptr) return false;
  if (s->stopped) return true;
  // A step of a walk is a few hundred nanoseconds at the least, a clock
  // read some tens.
  if (++s->steps < kStepsPerCheck) return false;
  s->steps = 0;
  const int64_t now = nowMillis();
  if (now < s->next_check_ms) return false;
  s->next_check_ms = now + kCheckIntervalMs;
  s->stopped = s->should_stop();
  return s->stopped;
}

void charge(uint64_t steps) {
  ScopeState* s = current;
  if (s == nullptr) return;
  // Saturates: any count at kStepsPerCheck or beyond brings the same look.
  s->steps = steps >= kStepsPerCheck ? kStepsPerCheck : s->steps + steps;
}

bool stopped() { return current != nullptr && current->stopped; }

}  // namespace common::cancel
