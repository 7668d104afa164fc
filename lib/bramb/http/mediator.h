#pragma once
// Routes a request record to the one handler registered under a text key
// ("GET /api/health"), wrapping the call in the optional extension points:
// pre-processors, pipeline behaviours (global, then per key), post-processors,
// exception handlers and exception actions.
//
// Filled while the application is configured, then only read: send() runs on
// every connection thread at once without a lock. Handler objects are shared
// by all calls and must be safe for concurrent use.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/utils/error.h"

namespace bramb::http {

// Requests travel type-erased: each handler knows its own record type.
using Reply = utils::Result<std::string>;
using Next = std::function<Reply()>;

struct RequestHandler {
  std::function<Reply(const void* request)> handle;

  // Wraps an object of a typed handler type H, which names its record type
  // as `H::Request` and offers `Result<std::string> handle(const Request&)`
  // (or by value). The object must outlive the mediator.
  template <class H>
  static RequestHandler from(H& h) {
    return RequestHandler{[&h](const void* request) -> Reply {
      return h.handle(*static_cast<const typename H::Request*>(request));
    }};
  }
};

// Continues the chain by calling `next` (at most once) and may change or
// replace its result; not calling it short-circuits the handler.
struct PipelineBehavior {
  std::function<Reply(const void* request, const Next& next)> handle;
};
struct PreProcessor {
  std::function<utils::Result<void>(const void* request)> process;
};
// Returns the replacement body.
struct PostProcessor {
  std::function<Reply(const void* request, std::string body)> process;
};
// A body turns the failure into that successful reply; nullopt passes it on.
struct ExceptionHandler {
  std::function<utils::Result<std::optional<std::string>>(const void* request, utils::Error e)>
      handle;
};
struct ExceptionAction {
  std::function<void(const void* request, utils::Error e)> execute;
};

class Mediator {
 public:
  // Registers (or, for a known key, replaces) the handler of `key`.
  void registerHandler(std::string_view key, RequestHandler handler);

  void addGlobalBehavior(PipelineBehavior b) { global_behaviors_.push_back(std::move(b)); }
  void addBehavior(std::string_view key, PipelineBehavior b);
  void addPreProcessor(std::string_view key, PreProcessor p);
  void addPostProcessor(std::string_view key, PostProcessor p);
  void addExceptionHandler(std::string_view key, ExceptionHandler h);
  void addExceptionAction(std::string_view key, ExceptionAction a);

  // Runs the key's pre-processors, then the behaviours around the handler;
  // on failure the exception handlers (the first body or error wins) and then
  // the exception actions; on success the post-processors. Fails with
  // HandlerNotFound when nothing is registered under the key, else with the
  // first error of the chain.
  [[nodiscard]] Reply send(std::string_view key, const void* request) const;

  bool hasHandler(std::string_view key) const { return handlers_.contains(std::string(key)); }

 private:
  template <class T>
  using PerKey = std::unordered_map<std::string, std::vector<T>>;

  template <class T>
  static const std::vector<T>* find(const PerKey<T>& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }

  std::unordered_map<std::string, RequestHandler> handlers_;
  PerKey<PipelineBehavior> behaviors_;
  PerKey<PreProcessor> pre_processors_;
  PerKey<PostProcessor> post_processors_;
  PerKey<ExceptionHandler> exception_handlers_;
  PerKey<ExceptionAction> exception_actions_;
  std::vector<PipelineBehavior> global_behaviors_;
};

}  // namespace bramb::http
