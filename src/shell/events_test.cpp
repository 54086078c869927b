/*
 * Tests the event queue and the listener registry without a real main loop. A fake loop collects
 * the drains that the queue schedules, and the test decides when they run, so it can look at the
 * state between a push and its delivery. The threaded test runs the same loop on a thread of its
 * own while others push.
 */
#include "shell/events.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(Events, Names) {
  for (const char* ok : {"assistant://tick", "session://closed", "assistant-live-frame", "a", "drag://drop", "x.y_z"})
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  // The 129 characters are one over the limit, and "é" fails because its UTF-8 bytes lie outside
  // the ASCII set.
  for (std::string bad : {std::string(""), std::string("a b"), std::string("a\"b"), std::string("a');"),
                          std::string(129, 'a'), std::string("é")})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

// A fake main thread: scheduled drains wait in a list until the test runs them.
struct FakeLoop {
  std::mutex mu;
  std::vector<std::function<void()>> pending;
  void schedule(std::function<void()> f) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(f));
  }
  // Takes the list under the lock but runs it unlocked, because a drain may push an event and so
  // call schedule(), which locks `mu` again. Returns how many functions ran, 0 when idle.
  int run() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(pending);
    }
    for (auto& f : now) f();
    return static_cast<int>(now.size());
  }
};

// A display is told once after each drained batch, when every event of it was delivered, so it
// can hand a window the batch as one script.
TEST(Events, FlushFollowsEachBatch) {
  FakeLoop loop;
  std::vector<std::string> seen;
  EventQueue q([&](std::function<void()> f) { loop.schedule(std::move(f)); },
               [&](const Event& e) { seen.push_back(e.name); }, [&] { seen.push_back("flush"); });
  q.push("a", "1", std::nullopt);
  q.push("b", "2", std::nullopt);
  EXPECT_EQ(loop.run(), 1);
  q.push("c", "3", std::nullopt);
  EXPECT_EQ(loop.run(), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "flush", "c", "flush"}));
}

TEST(Events, OneDrainAtATimeInOrder) {
  FakeLoop loop;
  std::vector<Event> delivered;
  EventQueue q([&](std::function<void()> f) { loop.schedule(std::move(f)); },
               [&](const Event& e) { delivered.push_back(e); });
  q.push("a", "1", std::nullopt);
  q.push("b", "2", std::string("main"));
  q.push("c", "3", std::nullopt);
  EXPECT_EQ(loop.pending.size(), 1u);  // one drain for the three
  EXPECT_EQ(loop.run(), 1);
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].name, "a");
  EXPECT_EQ(delivered[1].target, "main");
  EXPECT_EQ(delivered[2].id, 3u);
  // The earlier drain cleared the scheduled flag, so this push has to schedule a new one.
  q.push("d", "null", std::nullopt);
  EXPECT_EQ(loop.run(), 1);
  EXPECT_EQ(delivered.back().name, "d");
}

TEST(Events, EmittedDuringDeliveryComesAfterTheBatch) {
  FakeLoop loop;
  std::vector<std::string> delivered;
  // The delivery callback needs the queue, which does not exist yet when the callback is written;
  // the pointer is set before the first push.
  EventQueue* qp = nullptr;
  EventQueue q([&](std::function<void()> f) { loop.schedule(std::move(f)); },
               [&](const Event& e) {
                 delivered.push_back(e.name);
                 if (e.name == "first") qp->push("from-handler", "null", std::nullopt);
               });
  qp = &q;
  q.push("first", "null", std::nullopt);
  q.push("second", "null", std::nullopt);
  // The first pass delivers "first" and "second" and schedules another drain for the event pushed
  // meanwhile. The second pass delivers that one, and the third finds nothing and ends the loop.
  while (loop.run() > 0) {
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second", "from-handler"}));
}

TEST(Events, ManyThreadsKeepEachThreadsOrder) {
  FakeLoop loop;
  std::vector<Event> delivered;
  EventQueue q([&](std::function<void()> f) { loop.schedule(std::move(f)); },
               [&](const Event& e) { delivered.push_back(e); });
  constexpr int kThreads = 8, kEach = 500;
  std::atomic<bool> done{false};
  // Until it is joined, only this thread runs drains, so `delivered` needs no lock.
  std::thread main_loop([&] {
    while (!done.load()) loop.run();
    // Picks up a drain that was scheduled after the loop's last pass but before `done` was set.
    loop.run();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) q.push("e", kit::Json{{"t", t}, {"i", i}}.dump(), std::nullopt);
    });
  for (auto& t : threads) t.join();
  done = true;
  main_loop.join();
  loop.run();
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = 0; k < delivered.size(); ++k) {
    // Serials start at 1, so the event at index 0 has id 1 and the last of the 4000 has id 4000.
    EXPECT_EQ(delivered[k].id, k + 1);  // serials in delivery order
    auto payload = kit::Json::parse(delivered[k].payload);
    int t = payload["t"], i = payload["i"];
    // Threads may interleave freely, but the numbers of each one must arrive as 0, 1, 2 and so on
    // without a gap.
    EXPECT_EQ(i, next[t]++);
  }
}

TEST(Events, Listeners) {
  ListenerRegistry r;
  auto a = r.listen("assistant://tick");
  auto b = r.listen("assistant://tick");
  EXPECT_NE(a, b);
  EXPECT_TRUE(r.listens("assistant://tick"));
  EXPECT_FALSE(r.listens("session://closed"));
  EXPECT_TRUE(r.unlisten(a));
  // The id is already gone, so a repeated removal reports false and must not lower the count that
  // `b` still holds.
  EXPECT_FALSE(r.unlisten(a));
  EXPECT_TRUE(r.listens("assistant://tick"));
  EXPECT_TRUE(r.unlisten(b));
  EXPECT_FALSE(r.listens("assistant://tick"));
  r.listen("session://closed");
  r.clear();
  EXPECT_FALSE(r.listens("session://closed"));
  EXPECT_EQ(r.size(), 0u);
}

}  // namespace
}  // namespace shell
