#pragma once
// The sink through which the server and the event bus report counters, gauges
// and histograms. Both programs keep the no-op sink; a host that wants
// measurements installs its own functions, which must accept calls from all
// threads at once.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace bramb::metrics {

struct Label {
  std::string_view name;
  std::string_view value;
};

using Labels = std::span<const Label>;

struct Metrics {
  std::function<void(std::string_view name, uint64_t inc, Labels labels)> counterFn;
  std::function<void(std::string_view name, int64_t value, Labels labels)> gaugeFn;
  std::function<void(std::string_view name, double value, Labels labels)> histogramFn;

  void counter(std::string_view name, uint64_t inc, Labels labels = {}) const {
    if (counterFn) counterFn(name, inc, labels);
  }
  void gauge(std::string_view name, int64_t value, Labels labels = {}) const {
    if (gaugeFn) gaugeFn(name, value, labels);
  }
  void histogram(std::string_view name, double value, Labels labels = {}) const {
    if (histogramFn) histogramFn(name, value, labels);
  }
};

// Records nothing (every slot empty).
inline Metrics noop() { return Metrics{}; }

}  // namespace bramb::metrics
