#include "kit/guarded.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Guarded, SnapshotIsACopyThatLaterChangesDoNotTouch) {
  kit::Guarded<std::string> g(std::string("one"));
  auto before = g.snapshot();
  g.set("two");
  EXPECT_EQ(before, "one");
  EXPECT_EQ(g.snapshot(), "two");
  g.with([](std::string& s) { s += "!"; });
  EXPECT_EQ(g.snapshot(), "two!");
  EXPECT_EQ(g.with([](const std::string& s) { return s.size(); }), 4u);
}

TEST(Guarded, ChangesFromManyThreadsAreNotLost) {
  kit::Guarded<int> g(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) g.with([](int& v) { ++v; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.snapshot(), 80000);
}

TEST(GuardedOptional, ReadAndUpdateRunOnlyWhenAValueIsHeld) {
  kit::GuardedOptional<std::string> g;
  int calls = 0;
  EXPECT_FALSE(g.read([&](const std::string&) { ++calls; }));
  EXPECT_FALSE(g.update([&](std::string&) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(g.snapshot());

  g.set("token");
  std::string seen;
  EXPECT_TRUE(g.read([&](const std::string& s) { seen = s; }));
  EXPECT_EQ(seen, "token");
  EXPECT_TRUE(g.update([](std::string& s) { s = "renewed"; }));
  EXPECT_EQ(g.snapshot(), std::optional<std::string>("renewed"));

  g.set(std::nullopt);
  EXPECT_FALSE(g.read([&](const std::string&) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

}  // namespace
