// How connections are judged when a newcomer needs a place: each case
// plays what one client does over time, as the connection's thread tells
// it, and looks at where the connection stands at every tenth of a second.

#include "lib/bramb/conn_progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bramb::testing {
namespace {

using conn_progress::Clock;
using conn_progress::Phase;
using conn_progress::Progress;
using conn_progress::Rank;
using std::chrono::milliseconds;

const conn_progress::Floors kFloors = conn_progress::floorsFor(16384);

// What a case expects at a moment: the connection keeps its place, or
// may give way in a tier.
enum class Stand { keeps, idle, does_little, stalled };

Stand standOf(const std::optional<Rank>& r) {
  if (!r) return Stand::keeps;
  return r->tier == 0 ? Stand::idle : r->tier == 1 ? Stand::does_little : Stand::stalled;
}

const char* nameOf(Stand s) {
  switch (s) {
    case Stand::keeps: return "keeps";
    case Stand::idle: return "idle";
    case Stand::does_little: return "does little";
    case Stand::stalled: return "stalled";
  }
  return "?";
}

// A client's connection on a clock of its own, from its opening at 0 ms.
class Timeline {
 public:
  // The start on a whole millisecond, as a Progress keeps its times.
  Timeline()
      : t0_(std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch())),
        p_(t0_) {}
  Clock::time_point at(int64_t ms) const { return t0_ + milliseconds(ms); }
  Progress& progress() { return p_; }
  // Whether the client has sent bytes not read yet, from now on.
  void setRequestsWaiting(bool w) { requests_waiting_ = w; }

  // Runs `step` at each tenth of a second from `from` to `to` (the
  // client's doing at that moment), then checks where the connection
  // stands against `want(ms)`.
  void play(int64_t from, int64_t to, const std::function<void(int64_t)>& step,
            const std::function<Stand(int64_t)>& want) {
    for (int64_t ms = from; ms < to; ms += 100) {
      step(ms);
      const Stand got = standOf(conn_progress::rankForRoom(p_.load(), at(ms), kFloors,
                                                           [this] { return requests_waiting_; }));
      if (got != want(ms)) {
        failures_ += " " + std::to_string(ms) + "ms:" + nameOf(got) + "/" + nameOf(want(ms));
      }
    }
  }
  const std::string& failures() const { return failures_; }

 private:
  Clock::time_point t0_;
  Progress p_;
  bool requests_waiting_ = false;
  std::string failures_;
};

struct Case {
  const char* name;
  std::function<void(Timeline&)> run;
};

TEST(ConnProgress, PlacesAreJudgedByWhatTheyGetDone) {
  const std::vector<Case> cases = {
      {"a new connection that sends its request at once is served",
       [](Timeline& t) {
         Progress& p = t.progress();
         t.play(0, 3000, [&](int64_t ms) {
           if (ms == 200) {
             p.received(80, t.at(ms));
             p.beginHead(t.at(ms));
             p.set(Phase::busy, t.at(ms));
           }
         }, [](int64_t) { return Stand::keeps; });
       }},
      {"one that sends nothing waits a second, then may go first",
       [](Timeline& t) {
         t.play(0, 3000, [](int64_t) {},
                [](int64_t ms) { return ms < 1000 ? Stand::keeps : Stand::idle; });
       }},
      {"an answer read at 20 KB/s, in the steps a loopback reader shows, keeps its place",
       [](Timeline& t) {
         Progress& p = t.progress();
         t.play(0, 60000, [&](int64_t ms) {
           if (ms == 0) {
             p.received(100, t.at(ms));
             p.beginHead(t.at(ms));
             p.set(Phase::busy, t.at(ms));
             p.set(Phase::writing, t.at(ms));
             p.sent(2400000, t.at(ms));  // the kernel's buffers fill at once
           } else if (ms % 5400 == 0) {
             p.sent(108000, t.at(ms));
           }
         }, [](int64_t) { return Stand::keeps; });
       }},
      {"an answer not read at all may go after a while, sooner when requests follow it",
       [](Timeline& t) {
         Progress& p = t.progress();
         p.set(Phase::writing, t.at(0));
         p.sent(2000000, t.at(0));
         t.play(100, 10000, [](int64_t) {},
                [](int64_t ms) { return ms < 8000 ? Stand::keeps : Stand::stalled; });
         t.setRequestsWaiting(true);
         p.set(Phase::busy, t.at(10000));
         p.set(Phase::writing, t.at(10000));
         p.sent(2000000, t.at(10000));
         t.play(10000, 13000, [](int64_t) {},
                [](int64_t ms) { return ms < 11000 ? Stand::keeps : Stand::stalled; });
       }},
      {"an answer read at a trickle after its buffers filled may go",
       [](Timeline& t) {
         Progress& p = t.progress();
         p.set(Phase::writing, t.at(0));
         p.sent(200000, t.at(0));
         t.play(100, 20000, [&](int64_t ms) {
           if (ms % 3000 == 0) p.sent(4000, t.at(ms));
         }, [](int64_t ms) { return ms < 3000 ? Stand::keeps : Stand::does_little; });
       }},
      {"an answer read at 2 KB/s in small steps may go",
       [](Timeline& t) {
         Progress& p = t.progress();
         p.set(Phase::writing, t.at(0));
         p.sent(200000, t.at(0));
         t.play(100, 10000, [&](int64_t ms) {
           if (ms % 500 == 0) p.sent(1000, t.at(ms));
         }, [](int64_t ms) { return ms < 500 ? Stand::keeps : Stand::does_little; });
       }},
      {"a further write of the same answer goes on with its time and rate",
       [](Timeline& t) {
         Progress& p = t.progress();
         t.play(0, 12000, [&](int64_t ms) {
           if (ms % 2000 == 0) {
             p.set(Phase::writing, t.at(ms));
             p.sent(65536, t.at(ms + 1900));
             p.resume(Phase::busy, t.at(ms + 1900));
           }
         }, [](int64_t) { return Stand::keeps; });
         p.set(Phase::writing, t.at(12000));
         const auto s = p.load();
         EXPECT_EQ(s.since, t.at(0));
         EXPECT_EQ(s.transfer, 6u * 65536);
       }},
      {"a body at 4 MB/s keeps its place",
       [](Timeline& t) {
         Progress& p = t.progress();
         p.set(Phase::body, t.at(0));
         t.play(100, 10000, [&](int64_t ms) { p.received(400000, t.at(ms)); },
                [](int64_t) { return Stand::keeps; });
       }},
      {"a body kept just above the minimum rate may go once it has had time to come",
       [](Timeline& t) {
         Progress& p = t.progress();
         p.set(Phase::body, t.at(0));
         t.play(100, 20000, [&](int64_t ms) {
           if (ms >= 5000) p.received(1700, t.at(ms));  // 17 KB/s after the grace
         }, [](int64_t ms) { return ms < 1000 ? Stand::keeps : Stand::does_little; });
       }},
      {"heads finished just inside the deadline, the next one's first byte sent along",
       [](Timeline& t) {
         Progress& p = t.progress();
         p.received(1, t.at(0));
         p.beginHead(t.at(0));
         t.play(100, 40000, [&](int64_t ms) {
           if (ms % 9300 != 0) return;
           p.received(60, t.at(ms));
           p.set(Phase::busy, t.at(ms));
           p.set(Phase::writing, t.at(ms));
           p.sent(200, t.at(ms));
           p.resume(Phase::busy, t.at(ms));
           p.beginHead(p.lastReceived());
         }, [](int64_t ms) { return ms < 1000 ? Stand::keeps : Stand::does_little; });
       }},
      {"heads of 0.6 s each give way once they have taken a second together",
       [](Timeline& t) {
         Progress& p = t.progress();
         t.play(0, 10000, [&](int64_t ms) {
           if (ms % 1000 == 0) {
             p.received(1, t.at(ms));
             p.beginHead(t.at(ms));
           } else if (ms % 1000 == 600) {
             p.received(60, t.at(ms));
             p.set(Phase::busy, t.at(ms));
             p.set(Phase::writing, t.at(ms));
             p.sent(200000, t.at(ms));
             p.set(Phase::waiting, t.at(ms));
           }
         }, [](int64_t ms) {
           // In its second head, and every one after; between them it
           // waits less than a second and has moved plenty.
           return ms >= 1400 && ms % 1000 < 600 ? Stand::does_little : Stand::keeps;
         });
       }},
      {"whole small requests every 0.7 s: little over its life",
       [](Timeline& t) {
         Progress& p = t.progress();
         t.play(0, 10000, [&](int64_t ms) {
           if (ms % 700 != 0) return;
           p.received(80, t.at(ms));
           p.beginHead(t.at(ms));
           p.set(Phase::busy, t.at(ms));
           p.set(Phase::writing, t.at(ms));
           p.sent(300, t.at(ms));
           p.set(Phase::waiting, t.at(ms));
         }, [](int64_t ms) { return ms < 2000 ? Stand::keeps : Stand::does_little; });
       }},
      {"a handler at work and an event stream keep their places",
       [](Timeline& t) {
         Progress& p = t.progress();
         t.play(0, 10000, [&](int64_t ms) {
           if (ms == 0) p.set(Phase::busy, t.at(ms));
           if (ms == 5000) p.set(Phase::stream, t.at(ms));
         }, [](int64_t) { return Stand::keeps; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline t;
    c.run(t);
    EXPECT_EQ(t.failures(), "");
  }
}

// Among those that may go, the one waiting for a request goes first, then
// the one doing least, then a write that has not shown its rate yet.
TEST(ConnProgress, TheLeastBusyGoesFirst) {
  const Clock::time_point t0(
      std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()));
  const Clock::time_point now = t0 + milliseconds(5000);
  Progress idle(t0);
  Progress slow_head(t0);
  slow_head.received(1, t0 + milliseconds(3000));
  slow_head.beginHead(t0 + milliseconds(3000));
  Progress slow_body(t0);
  slow_body.set(Phase::body, t0);
  slow_body.received(20000, t0 + milliseconds(4900));
  Progress stalled(t0);
  stalled.set(Phase::writing, t0);
  stalled.sent(2000000, t0);
  const auto rank = [&](const Progress& p) {
    auto r = conn_progress::rankForRoom(p.load(), now, kFloors, [] { return true; });
    EXPECT_TRUE(r);
    return r.value_or(Rank{});
  };
  EXPECT_LT(rank(idle), rank(slow_head));
  EXPECT_LT(rank(slow_head), rank(slow_body));
  EXPECT_LT(rank(slow_body), rank(stalled));
}

}  // namespace
}  // namespace bramb::testing
