// The tag-rate watchdog adds denied tag names while connection tasks are
// digesting tagged statements: the deny set must be safe to grow under
// concurrent lookups, and a name once denied must no longer be harvested.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"
#include "core/digest/tag_policy.h"

namespace zq::core::digest {
namespace {

TEST(TagsRace, AddDenylistedTagWhileDigesting) {
  TagPolicySource tags;
  constexpr int kThreads = 4;
  constexpr int kNames = 200;
  std::atomic<bool> stop{false};
  std::atomic<long> digests{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) {
        std::string q = "/* app=web n" + std::to_string((i++ + t) % kNames) + "=x */ select 1";
        auto r = mysql::CustomDigest(Settings{}, std::span<char>(q.data(), q.size()), SqlDigestFlags(), nullptr, &tags);
        EXPECT_EQ(r.digest, "select ?");
        EXPECT_GE(r.tags.size(), 1u);
        digests.fetch_add(1);
      }
    });
  }
  for (int n = 0; n < kNames; ++n) {
    tags.AddDenylisted(absl::StrCat("n", n));
    if (n % 20 == 0) std::this_thread::yield();
  }
  while (digests.load() < 2000) std::this_thread::yield();
  stop = true;
  for (auto& w : workers) w.join();

  EXPECT_EQ(tags.Snapshot()->DenySize(), static_cast<size_t>(kNames));
  std::string q = "/* app=web n7=x */ select 1";
  auto r = mysql::CustomDigest(Settings{}, std::span<char>(q.data(), q.size()), SqlDigestFlags(), nullptr, &tags);
  ASSERT_EQ(r.tags.size(), 1u);
  EXPECT_EQ(r.tags[0].Name, "app");
}

}  // namespace
}  // namespace zq::core::digest
