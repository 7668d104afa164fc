/*
 * Fans events out by topic to subscribed connections and keeps them for replay. publish() numbers
 * and encodes an event under the topic's mu, stores it in the replay ring and copies the
 * subscriber list, then delivers from that copy without mu, so subscribing need not wait for the
 * sends. Large lists are split into shares that FanoutWorkers runs beside the publisher. Dead
 * subscribers leave through pruneTopic() or unsubscribe(), both of which lower total_subscribers_
 * by what they removed. A separate thread sends heartbeats, and shutdown() closes the subscribers'
 * queues.
 */
#include "lib/bramb/sse/event_bus.h"

#include <algorithm>
#include <system_error>

#include "lib/bramb/log.h"
#include "lib/bramb/sse/wire.h"
#include "lib/utils/time.h"

namespace bramb::sse {

using utils::Error;
using utils::fail;
using utils::sync::CondVar;
using utils::sync::Mutex;
using utils::sync::MutexLock;

namespace {

double sinceMs(int64_t start_ms) {
  return static_cast<double>(utils::time::monotonicMillis() - start_ms);
}

// Removes every element `dead` selects by moving the last one into its place.
template <typename Pred>
size_t swapRemove(std::vector<std::shared_ptr<SseConnection>>& v, Pred dead) {
  size_t removed = 0;
  // The index stays put after a removal because the element moved in has not been tested yet: with
  // b dead in a, b, c, d the list becomes a, d, c and d is tested next. The order of subscribers
  // is therefore not kept.
  for (size_t i = 0; i < v.size();) {
    if (dead(v[i])) {
      v[i] = std::move(v.back());
      v.pop_back();
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

// Subscribers per share of a fan-out; a smaller one runs on the publisher.
constexpr size_t kFanoutChunk = 128;
// With the publisher that makes eight threads at most, so 1,000 subscribers, which form 8 shares,
// can all be in progress at once.
constexpr size_t kFanoutThreads = 7;

}  // namespace

// A few threads that run the shares of one fan-out beside the publisher,
// so delivering to a thousand sockets does not rest on one thread. Each
// delivery still never waits for a subscriber.
class FanoutWorkers {
 public:
  explicit FanoutWorkers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        // Even with no helper at all run() completes, because the calling thread takes tasks until
        // none is left.
        break;  // fewer helpers; the publisher does the rest
      }
    }
  }
  ~FanoutWorkers() {
    {
      MutexLock lock(mu_);
      // Set under mu_, so a helper that has just tested stop_ and is about to wait cannot miss the
      // notification.
      stop_ = true;
    }
    cv_.notifyAll();
    for (auto& t : threads_) t.join();
  }

  // Runs fn(0) .. fn(tasks - 1) on the helpers and the calling thread;
  // returns when all have run.
  void run(size_t tasks, const std::function<void(size_t)>& fn) {
    // Publishers of different topics may arrive together, but there is one set of task counters,
    // so the second waits until the first fan-out has ended.
    MutexLock one(run_mu_);
    {
      MutexLock lock(mu_);
      // Only a pointer is kept to the caller's function. It stays valid because run() does not
      // return before every task has finished.
      fn_ = &fn;
      tasks_ = tasks;
      next_ = 0;
      finished_ = 0;
    }
    cv_.notifyAll();
    work();
    MutexLock lock(mu_);
    while (finished_ != tasks_) done_.wait(mu_);
    // Cleared under mu_, so a helper that wakes late finds no function and goes back to waiting
    // instead of calling one that is gone.
    fn_ = nullptr;
  }

 private:
  // Takes and runs tasks until none is left.
  void work() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (fn_ != nullptr && next_ < tasks_) {
      const size_t i = next_++;
      const auto* fn = fn_;
      // The task runs without the lock, otherwise the shares would run one after another.
      lock.unlock();
      (*fn)(i);
      lock.lock();
      // Counted after the call, not when the task is claimed: next_ reaching tasks_ only means
      // that the last task has been handed out, while others may still be running.
      if (++finished_ == tasks_) done_.notifyAll();
    }
  }
  void loop() {
    while (true) {
      {
        MutexLock lock(mu_);
        while (!stop_ && (fn_ == nullptr || next_ >= tasks_)) cv_.wait(mu_);
        if (stop_) return;
      }
      work();
    }
  }

  // One fan-out at a time; mu_ guards the shares of the one running.
  Mutex run_mu_;
  Mutex mu_;
  CondVar cv_, done_;
  const std::function<void(size_t)>* fn_ GUARDED_BY(mu_) = nullptr;
  size_t tasks_ GUARDED_BY(mu_) = 0;
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t finished_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

EventBus::EventBus(BusSettings settings) : settings_(std::move(settings)) {}

FanoutWorkers& EventBus::fanout() {
  // Started on the first publish that needs more than one share, so a bus whose topics stay at 128
  // subscribers or fewer never creates these threads. call_once covers publishers of two topics
  // getting here together.
  std::call_once(fanout_once_, [this] { fanout_ = std::make_unique<FanoutWorkers>(kFanoutThreads); });
  return *fanout_;
}

// May run on several threads at once for one event. Each call has its own range and its own
// Counts, so the tallies need no lock; a filter runs on whichever thread took the share. The
// pointers put in to_wake are not owning and rely on the caller's snapshot.
void EventBus::deliverRange(const Topic& t, const std::vector<std::shared_ptr<SseConnection>>& subs,
                            size_t begin, size_t end, const Envelope& env, const SseEvent& event,
                            bool heartbeat, Counts& c) {
  for (size_t i = begin; i < end; ++i) {
    const auto& conn = subs[i];
    if (!conn->alive()) {
      ++c.dead;
      continue;
    }
    // Heartbeats skip the filter, so a subscriber that rejects every event still gets its
    // keep-alive.
    if (!heartbeat && conn->filter && !conn->filter(event)) continue;
    const SseConnection::Delivery d = conn->deliver(env);
    if (d.wake) c.to_wake.push_back(conn.get());
    switch (d.put) {
      case SseConnection::Put::placed:
        ++c.enqueued;
        break;
      case SseConnection::Put::full: {
        // A full queue loses this event only; the subscriber stays on the topic.
        ++c.full;
        const metrics::Label l[] = {{"topic", t.name}, {"reason", "queue_full"}};
        settings_.metrics.counter("sse_events_dropped_total", 1, l);
        break;
      }
      case SseConnection::Put::closed: {
        ++c.closed;
        // Also counted as dead so that publish() prunes the topic; markDead() is what makes
        // pruneTopic() select this connection.
        ++c.dead;
        conn->markDead();
        const metrics::Label l[] = {{"topic", t.name}, {"reason", "queue_closed"}};
        settings_.metrics.counter("sse_events_dropped_total", 1, l);
        break;
      }
    }
  }
}

EventBus::~EventBus() {
  // Bridges stop first, while the rest of the bus is still whole. stop is called even when start()
  // never ran or failed partway, so a bridge must accept that.
  for (EventBridge& b : bridges_) {
    if (b.stop) b.stop();
  }
  {
    MutexLock lock(hb_mu_);
    hb_stop_ = true;
  }
  hb_cv_.notifyAll();
  if (heartbeat_.joinable()) heartbeat_.join();
}

// An interval of 0 turns heartbeats off, and the joinable() test keeps a second call from starting
// another thread. The first bridge that fails ends the call with its error: later bridges are not
// started, while earlier ones and the heartbeat run on until the destructor.
utils::Result<void> EventBus::start() {
  if (settings_.heartbeat_interval_ms != 0 && !heartbeat_.joinable()) {
    heartbeat_ = std::thread([this] { heartbeatLoop(); });
    logPrintf(LogLevel::info, kScope, "sse: heartbeat fiber started (interval %llums)",
              static_cast<unsigned long long>(settings_.heartbeat_interval_ms));
  }
  for (EventBridge& b : bridges_) {
    if (b.start) ORV_TRY(b.start(*this));
  }
  return {};
}

// The reference outlives the lock because the map holds each Topic through a pointer, so inserting
// other topics does not move it, and no code here erases one.
EventBus::Topic& EventBus::ensureTopic(std::string_view name) {
  MutexLock lock(topics_mu_);
  auto it = topics_.find(std::string(name));
  if (it != topics_.end()) return *it->second;
  auto t = std::make_unique<Topic>(std::string(name));
  Topic& ref = *t;
  topics_.emplace(std::string(name), std::move(t));
  return ref;
}

EventBus::Topic* EventBus::findTopic(std::string_view name) {
  MutexLock lock(topics_mu_);
  auto it = topics_.find(std::string(name));
  return it == topics_.end() ? nullptr : it->second.get();
}

void EventBus::registerTopic(std::string_view topic) { (void)ensureTopic(topic); }

// A limit of 0 means no limit. The total is tested here and not in subscribe(), so a caller has to
// ask first; a true answer reserves no place.
bool EventBus::canAcceptSubscriber() const {
  if (stopping_.load()) return false;
  return settings_.max_subscribers_total == 0 ||
         total_subscribers_.load() < settings_.max_subscribers_total;
}

size_t EventBus::subscriberCount(std::string_view topic) {
  Topic* t = findTopic(topic);
  if (t == nullptr) return 0;
  MutexLock lock(t->mu);
  return t->subscribers.size();
}

utils::Result<void> EventBus::subscribe(std::string_view topic,
                                        const std::shared_ptr<SseConnection>& conn,
                                        SubscribeOptions opts) {
  if (stopping_.load()) return fail(Error::BusShuttingDown);
  Topic& t = ensureTopic(topic);
  // Held from the replay until the connection is in the list. publish() stores an event and copies
  // the list under the same mutex, so an event is either in the ring for this walk or sent live,
  // neither missed between the two nor sent twice.
  MutexLock lock(t.mu);
  if (t.subscribers.size() >= kMaxTopicSubscribers) return fail(Error::TopicCapReached);
  // Set before the connection joins the list, because deliverRange() reads the filter without a
  // lock.
  conn->filter = std::move(opts.filter);
  const metrics::Label labels[] = {{"topic", t.name}};
  // An id of 0 means the client has seen nothing, and nothing is replayed.
  if (opts.last_event_id != 0) {
    size_t replayed = 0;
    t.replay.walkFrom(opts.last_event_id, [&](const Envelope& e) {
      if (conn->filter && !conn->filter(SseEvent{e.body->name, e.body->data})) return true;
      SseConnection::Put put = conn->tryPut(e);
      if (put == SseConnection::Put::closed) return false;
      if (put == SseConnection::Put::full) {
        conn->lines().printf(LogLevel::warn, kScope, "sse replay overflow",
                             "sse: replay overflow on topic '%s', stopping walk", t.name.c_str());
        // Ends the walk but not the subscription: the connection is still added below and receives
        // live events.
        return false;
      }
      ++replayed;
      return true;
    });
    if (replayed > 0) {
      conn->lines().printf(LogLevel::info, kScope, "sse replayed",
                           "sse: replayed %zu event(s) on topic '%s' from last_id=%llu", replayed,
                           t.name.c_str(), static_cast<unsigned long long>(opts.last_event_id));
      settings_.metrics.counter("sse_replay_hits_total", 1, labels);
      settings_.metrics.counter("sse_replay_events_total", replayed, labels);
    }
  }
  conn->subscribed_at_ms = utils::time::monotonicMillis();
  t.subscribers.push_back(conn);
  const uint32_t total = total_subscribers_.fetch_add(1) + 1;
  conn->lines().printf(LogLevel::info, kScope, "sse subscribe", "sse: subscribe topic='%s' total=%u",
                       t.name.c_str(), total);
  settings_.metrics.gauge("sse_subscribers", static_cast<int64_t>(t.subscribers.size()), labels);
  return {};
}

void EventBus::unsubscribe(std::string_view topic, const SseConnection* conn) {
  Topic* t = findTopic(topic);
  if (t == nullptr) return;
  size_t count;
  {
    MutexLock lock(t->mu);
    size_t removed = swapRemove(t->subscribers, [conn](const auto& c) { return c.get() == conn; });
    // pruneTopic() may have removed the connection already and lowered the total; returning here
    // keeps it from being subtracted twice. In that case no lifetime is recorded either.
    if (removed == 0) return;
    total_subscribers_.fetch_sub(static_cast<uint32_t>(removed));
    count = t->subscribers.size();
  }
  const metrics::Label labels[] = {{"topic", t->name}};
  settings_.metrics.gauge("sse_subscribers", static_cast<int64_t>(count), labels);
  if (conn->subscribed_at_ms > 0) {
    settings_.metrics.histogram("sse_subscriber_lifetime_ms", sinceMs(conn->subscribed_at_ms),
                                labels);
  }
  conn->lines().printf(LogLevel::info, kScope, "sse unsubscribe", "sse: unsubscribe topic='%s'",
                       t->name.c_str());
}

// Tests alive() afresh under the lock, so it also removes connections that died after the caller's
// snapshot was taken.
void EventBus::pruneTopic(Topic& t) {
  MutexLock lock(t.mu);
  size_t removed = swapRemove(t.subscribers, [](const auto& c) { return !c->alive(); });
  total_subscribers_.fetch_sub(static_cast<uint32_t>(removed));
}

utils::Result<uint64_t> EventBus::publish(std::string_view topic, const SseEvent& event) {
  const int64_t start_ms = utils::time::monotonicMillis();
  Topic& t = ensureTopic(topic);
  if (event.data.size() > kMaxEventSize) {
    settings_.refusal_lines.printf(LogLevel::warn, kScope, "sse event too large",
                                   "sse: event too large (%zu bytes) for topic '%s' (max %zu)",
                                   event.data.size(), t.name.c_str(), kMaxEventSize);
    // Refusals come before an id is taken, so they leave no gap in the topic's numbering.
    return fail(Error::EventTooLarge);
  }
  if (!wire::validEventName(event.event)) {
    settings_.refusal_lines.printf(LogLevel::warn, kScope, "sse event name",
                                   "sse: event name with a line break refused on topic '%s'",
                                   t.name.c_str());
    return fail(Error::InvalidEventName);
  }
  const bool heartbeat = event.event == kHeartbeatName;
  // The bus keeps its own copy: queued envelopes share it, and it lives as
  // long as the last of them.
  auto body = std::make_shared<EventBody>();
  body->name = std::string(event.event);
  if (!heartbeat) body->data = std::string(event.data);
  Envelope env;
  std::vector<std::shared_ptr<SseConnection>> snapshot;
  // Held through delivery to the end of the call, so subscribers get a topic's events in id order;
  // without it the publisher of event 8 could reach a socket before that of event 7. Filters run
  // while it is held, so a filter must not publish to the same topic.
  MutexLock in_order(t.order_mu);
  {
    MutexLock lock(t.mu);
    env.id = t.next_id++;
    if (heartbeat) {
      wire::appendHeartbeat(body->wire);
    } else {
      // The encoded bytes contain the id, so this has to follow its assignment. The body is
      // complete before any envelope shares it, and readers then need no lock.
      wire::appendEvent(body->wire, env.id, body->name, body->data);
    }
    env.body = std::move(body);
    // A heartbeat published this way uses up an id but is not kept for replay.
    if (!heartbeat) t.replay.append(env);
    snapshot = t.subscribers;
  }
  const metrics::Label labels[] = {{"topic", t.name}};
  if (!heartbeat) settings_.metrics.counter("sse_events_published_total", 1, labels);
  if (!snapshot.empty()) {
    // Rounds up: 128 subscribers give 1 share, 129 give 2, and 300 give 3, covering 0 to 127, 128
    // to 255 and 256 to 299.
    const size_t shares = (snapshot.size() + kFanoutChunk - 1) / kFanoutChunk;
    std::vector<Counts> counts(shares);
    auto share = [&](size_t i) {
      deliverRange(t, snapshot, i * kFanoutChunk, std::min(snapshot.size(), (i + 1) * kFanoutChunk),
                   env, event, heartbeat, counts[i]);
    };
    if (shares == 1) {
      share(0);
    } else {
      fanout().run(shares, share);
    }
    size_t enqueued = 0, dead = 0, full = 0, closed = 0;
    for (const Counts& c : counts) {
      enqueued += c.enqueued;
      dead += c.dead;
      full += c.full;
      closed += c.closed;
    }
    // The snapshot keeps every record alive while the writers are woken.
    for (const Counts& c : counts) {
      for (SseConnection* w : c.to_wake) w->wake();
    }
    // One line per event would crowd every other line out of the log.
    if (!heartbeat) {
      logPrintf(LogLevel::debug, kScope,
                "sse: publish topic='%s' event='%.*s' id=%llu subs=%zu enqueued=%zu dead=%zu "
                "full=%zu closed=%zu",
                t.name.c_str(), static_cast<int>(event.event.size()), event.event.data(),
                static_cast<unsigned long long>(env.id), snapshot.size(), enqueued, dead, full,
                closed);
    }
    if (dead > 0) pruneTopic(t);
  }
  settings_.metrics.histogram("sse_publish_latency_ms", sinceMs(start_ms), labels);
  // The id is returned whether or not anyone received the event; without subscribers it has still
  // been stored for replay.
  return env.id;
}

void EventBus::shutdown() {
  // The exchange lets one caller through, so repeated calls do nothing.
  if (stopping_.exchange(true)) return;
  logPrintf(LogLevel::info, kScope, "sse: bus shutting down, closing subscriber queues");
  MutexLock lock(topics_mu_);
  for (auto& [name, t] : topics_) {
    MutexLock tl(t->mu);
    for (const auto& c : t->subscribers) {
      // markDead() alone would leave an idle writer asleep; close() wakes it. The connections stay
      // in the list until unsubscribe() or a prune removes them.
      c->markDead();
      c->close();
    }
  }
}

void EventBus::heartbeatLoop() {
  // Heartbeats are delivered like events (never waiting), so one stalled
  // subscriber never holds up the others.
  const auto body = std::make_shared<EventBody>(EventBody{std::string(kHeartbeatName), {}, {}});
  while (true) {
    {
      MutexLock lock(hb_mu_);
      // Fixed before the wait, so an early wake-up resumes the same deadline. It counts from the
      // end of the previous round: with a 15,000 ms interval and a 20 ms round, rounds start
      // 15,020 ms apart.
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(settings_.heartbeat_interval_ms);
      while (!hb_stop_ && hb_cv_.waitUntil(hb_mu_, deadline)) {
      }
      if (hb_stop_) return;
    }
    std::vector<Topic*> topics;
    {
      MutexLock lock(topics_mu_);
      // Only the pointers are collected under topics_mu_, so publishers can look up topics while
      // the round is being sent.
      for (auto& [name, t] : topics_) topics.push_back(t.get());
    }
    for (Topic* t : topics) {
      std::vector<std::shared_ptr<SseConnection>> subs;
      {
        MutexLock lock(t->mu);
        subs = t->subscribers;
      }
      bool any_dead = false;
      for (const auto& c : subs) {
        if (!c->alive()) continue;
        const SseConnection::Delivery d = c->deliver(Envelope{0, body});
        if (d.wake) c->wake();
        // On a quiet topic the failed send of a heartbeat is how a vanished client shows up. A
        // full queue is ignored here, since that subscriber has data waiting anyway.
        if (d.put == SseConnection::Put::closed) {
          c->markDead();
          any_dead = true;
        }
      }
      if (any_dead) pruneTopic(*t);
    }
  }
}

}  // namespace bramb::sse
