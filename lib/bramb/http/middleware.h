#pragma once
// Code the application runs before (execute) and after (after) every request
// it handles. Middlewares are shared by all connection threads and must be
// safe for concurrent calls.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/bramb/http/method.h"
#include "lib/bramb/http/request.h"
#include "lib/bramb/http/response.h"

namespace bramb::http {

struct MatchedRoute {
  std::string_view pattern;
  std::optional<std::string_view> event;  // a typed route's event name
  Method method;
};

class Middleware {
 public:
  enum class Action : uint8_t { next = 0, stop = 1 };

  using ExecuteFn = std::function<utils::Result<Action>(const Request&, Response&)>;
  using AfterFn =
      std::function<utils::Result<void>(const Request&, Response&, const MatchedRoute*)>;

  ExecuteFn executeFn;
  AfterFn afterFn;  // may be empty

  // Wraps an object offering `Result<Action> execute(const Request&, Response&)`
  // and, optionally, `Result<void> after(const Request&, Response&, const
  // MatchedRoute*)`. The object must outlive the middleware.
  template <class T>
  static Middleware from(T& obj) {
    Middleware m;
    m.executeFn = [&obj](const Request& req, Response& res) { return obj.execute(req, res); };
    if constexpr (requires(const Request& q, Response& r, const MatchedRoute* mr) {
                    obj.after(q, r, mr);
                  }) {
      m.afterFn = [&obj](const Request& req, Response& res, const MatchedRoute* mr) {
        return obj.after(req, res, mr);
      };
    }
    return m;
  }

  utils::Result<Action> execute(const Request& req, Response& res) const {
    return executeFn(req, res);
  }
  utils::Result<void> after(const Request& req, Response& res, const MatchedRoute* mr) const {
    if (!afterFn) return {};
    return afterFn(req, res, mr);
  }
};

}  // namespace bramb::http
