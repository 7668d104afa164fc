#pragma once
// The publish/subscribe core of the server-sent events. Publishers hand it
// an event for a named topic; the bus numbers it, keeps it in the topic's
// replay ring and queues a reference to it for every live subscriber of the
// topic, never waiting for one (a full queue skips the event for that
// subscriber only). A subscriber reconnecting with the id of the last event
// it saw first gets the newer events the ring still holds. A heartbeat
// thread queues a keep-alive comment for every subscriber at a fixed
// interval; shutdown marks every subscriber dead and closes its queue.
//
// Thread-safety: every operation may be called from any thread. Locks are
// taken in the order: topic table, a topic's publish order, the topic, one
// subscriber's write side, its queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/bramb/log.h"
#include "lib/bramb/metrics.h"
#include "lib/bramb/sse/connection.h"
#include "lib/bramb/sse/replay_ring.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace bramb::sse {

class EventBus;
class FanoutWorkers;

// A plug-in that feeds the bus from elsewhere; started by start(), stopped
// by the destructor.
struct EventBridge {
  std::function<utils::Result<void>(EventBus&)> start;
  std::function<void()> stop;
};

struct BusSettings {
  // 0 disables the heartbeat.
  uint64_t heartbeat_interval_ms = 15000;
  size_t subscriber_queue_size = 8192;
  metrics::Metrics metrics;
  // Admission cap across all topics; 0 means none.
  uint32_t max_subscribers_total = 4000;
  // Reconnection delay announced to every new subscriber.
  uint32_t retry_ms = 3000;
  // Longest time one write to a subscriber may block before the subscriber
  // is dropped as too slow; 0 means no limit.
  uint32_t write_timeout_ms = 10000;
  // Where publish() reports an event it refuses. A publisher that serves
  // strangers (a hosted module's route) may be made to publish such an
  // event on every request: a host that budgets the lines strangers cause
  // passes that budget here. By default the lines go to the log function.
  ClientLog refusal_lines;
};

// Settings every topic gets.
inline constexpr size_t kReplayCapacity = 100;
inline constexpr size_t kMaxEventSize = 1048576;
inline constexpr uint32_t kMaxTopicSubscribers = 1000;

struct SubscribeOptions {
  // Id of the last event the subscriber saw; 0 means none (no replay).
  uint64_t last_event_id = 0;
  EventFilter filter;
};

class EventBus {
 public:
  explicit EventBus(BusSettings settings);
  // Stops the bridges and the heartbeat thread and frees the topics. Does
  // not shut the bus down; the server using it has stopped by then.
  ~EventBus();

  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  const BusSettings& settings() const { return settings_; }

  void addBridge(EventBridge bridge) { bridges_.push_back(std::move(bridge)); }
  // Starts the heartbeat thread, then every bridge; returns the first
  // bridge's error.
  [[nodiscard]] utils::Result<void> start();

  // Creates the topic when it does not exist.
  void registerTopic(std::string_view topic);

  // False while stopping or when the total cap is reached; reserves nothing.
  bool canAcceptSubscriber() const;

  // Replays newer retained events into the connection's queue and registers
  // it, both under the topic's lock, so no event is missed or doubled.
  // Fails with BusShuttingDown or TopicCapReached.
  [[nodiscard]] utils::Result<void> subscribe(std::string_view topic,
                                              const std::shared_ptr<SseConnection>& conn,
                                              SubscribeOptions opts);
  // Removes the connection if it is registered.
  void unsubscribe(std::string_view topic, const SseConnection* conn);

  // Numbers the event, keeps it for replay and queues it for every live
  // subscriber; returns its id. Fails with EventTooLarge (data above 1 MiB,
  // no id consumed) or InvalidEventName (a name holding CR or LF, which
  // would let a publisher forge events), logged through refusal_lines.
  [[nodiscard]] utils::Result<uint64_t> publish(std::string_view topic, const SseEvent& event);

  // Marks every subscriber dead and closes its queue; later calls do
  // nothing. Publishing still works afterwards; subscribing does not.
  void shutdown();

  uint32_t totalSubscribers() const { return total_subscribers_.load(); }
  // Subscribers registered on `topic` now (0 for an unknown topic).
  size_t subscriberCount(std::string_view topic);

 private:
  struct Topic {
    explicit Topic(std::string n) : name(std::move(n)), replay(kReplayCapacity) {}
    const std::string name;
    // Held by a publish from numbering through fan-out, so every
    // subscriber gets the topic's events in id order.
    utils::sync::Mutex order_mu ACQUIRED_BEFORE(mu);
    utils::sync::Mutex mu;
    std::vector<std::shared_ptr<SseConnection>> subscribers GUARDED_BY(mu);
    uint64_t next_id GUARDED_BY(mu) = 1;
    ReplayRing replay GUARDED_BY(mu);
  };

  Topic& ensureTopic(std::string_view name);
  Topic* findTopic(std::string_view name);
  void pruneTopic(Topic& t) EXCLUDES(t.mu);
  void heartbeatLoop();

  struct Counts {
    size_t enqueued = 0, dead = 0, full = 0, closed = 0;
    std::vector<SseConnection*> to_wake;
  };
  // Delivers to subscribers [begin, end) of the snapshot.
  void deliverRange(const Topic& t, const std::vector<std::shared_ptr<SseConnection>>& subs,
                    size_t begin, size_t end, const Envelope& env, const SseEvent& event,
                    bool heartbeat, Counts& c);
  FanoutWorkers& fanout();

  BusSettings settings_;
  std::vector<EventBridge> bridges_;
  // Helper threads that share a large fan-out; made on first need.
  std::once_flag fanout_once_;
  std::unique_ptr<FanoutWorkers> fanout_;

  // Topics are created under it and never removed before the bus is
  // destroyed, so a Topic reference stays valid after it is released.
  utils::sync::Mutex topics_mu_;
  std::unordered_map<std::string, std::unique_ptr<Topic>> topics_ GUARDED_BY(topics_mu_);

  std::atomic<uint32_t> total_subscribers_{0};
  std::atomic<bool> stopping_{false};

  utils::sync::Mutex hb_mu_;
  utils::sync::CondVar hb_cv_;
  bool hb_stop_ GUARDED_BY(hb_mu_) = false;
  std::thread heartbeat_;
};

}  // namespace bramb::sse
