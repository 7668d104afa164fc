#pragma once
// One set of route handler objects per registry, kept for the life of the
// process, as the routes that call them are.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "wb/src/tasks/services.h"

namespace api::handler_set {

// The handler set of `s`, made and bound to it with `bind(set, s)` on first
// use. Thread-safe.
template <class Set, class Bind>
Set& forRegistry(tasks::services::AppServices& s, Bind bind) {
  static std::mutex mu;
  static std::vector<std::pair<tasks::services::AppServices*, std::unique_ptr<Set>>> all;
  std::lock_guard lock(mu);
  for (auto& [owner, set] : all) {
    if (owner == &s) return *set;
  }
  auto set = std::make_unique<Set>();
  bind(*set, s);
  all.emplace_back(&s, std::move(set));
  return *all.back().second;
}

}  // namespace api::handler_set
