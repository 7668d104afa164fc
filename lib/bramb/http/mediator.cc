/*
 * Keeps the handlers and extension points in maps from text key to callable, and runs one request
 * through those found under its key. The add functions append to a key's list, so registration
 * order is running order, while registering a handler again replaces it. Sending stops at once
 * when the key has no handler, before any extension point runs.
 */
#include "lib/bramb/http/mediator.h"

namespace bramb::http {

void Mediator::registerHandler(std::string_view key, RequestHandler handler) {
  handlers_.insert_or_assign(std::string(key), std::move(handler));
}

void Mediator::addBehavior(std::string_view key, PipelineBehavior b) {
  behaviors_[std::string(key)].push_back(std::move(b));
}
void Mediator::addPreProcessor(std::string_view key, PreProcessor p) {
  pre_processors_[std::string(key)].push_back(std::move(p));
}
void Mediator::addPostProcessor(std::string_view key, PostProcessor p) {
  post_processors_[std::string(key)].push_back(std::move(p));
}
void Mediator::addExceptionHandler(std::string_view key, ExceptionHandler h) {
  exception_handlers_[std::string(key)].push_back(std::move(h));
}
void Mediator::addExceptionAction(std::string_view key, ExceptionAction a) {
  exception_actions_[std::string(key)].push_back(std::move(a));
}

Reply Mediator::send(std::string_view key_view, const void* request) const {
  std::string key(key_view);
  auto hit = handlers_.find(key);
  if (hit == handlers_.end()) return utils::fail(utils::Error::HandlerNotFound);
  const RequestHandler& handler = hit->second;

  if (const auto* pre = find(pre_processors_, key)) {
    for (const PreProcessor& p : *pre) ORV_TRY(p.process(request));
  }

  // The chain: global behaviours first, then the key's, then the handler.
  const std::vector<PipelineBehavior>* key_behaviors = find(behaviors_, key);
  size_t n_global = global_behaviors_.size();
  size_t n_total = n_global + (key_behaviors != nullptr ? key_behaviors->size() : 0);
  // The function refers to itself so that each behaviour's continuation runs the next index. With
  // two global behaviours and one for the key, indexes 0 and 1 are global, 2 is the key's first
  // and 3 calls the handler.
  std::function<Reply(size_t)> run = [&](size_t i) -> Reply {
    if (i == n_total) return handler.handle(request);
    const PipelineBehavior& b = i < n_global ? global_behaviors_[i] : (*key_behaviors)[i - n_global];
    // The continuation refers to a local of this call, so a behaviour must not keep it after the
    // send returns.
    return b.handle(request, [&run, i] { return run(i + 1); });
  };
  Reply result = run(0);

  if (!result) {
    utils::Error e = result.error();
    if (const auto* handlers = find(exception_handlers_, key)) {
      for (const ExceptionHandler& h : *handlers) {
        auto r = h.handle(request, e);
        if (!r) return std::unexpected(r.error());
        // A recovered body leaves here, past the remaining handlers, the actions and the
        // post-processors.
        if (*r) return std::move(**r);
      }
    }
    if (const auto* actions = find(exception_actions_, key)) {
      for (const ExceptionAction& a : *actions) a.execute(request, e);
    }
    return result;
  }

  if (const auto* post = find(post_processors_, key)) {
    for (const PostProcessor& p : *post) {
      // Each post-processor receives the body its predecessor returned; a failure here no longer
      // reaches the exception handlers.
      result = p.process(request, std::move(*result));
      if (!result) return result;
    }
  }
  return result;
}

}  // namespace bramb::http
