// Texts can nest one call level per two bytes (a sub-query per "(select",
// a further statement per ";"). The digester keeps its calls off the
// machine stack, so such texts run on a small thread stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"

namespace zq::core::digest {
namespace {

// Runs fn on a thread with a 128 KiB stack.
void onSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::string digestOf(std::string q, const Settings& s = Settings{}) {
  auto r = mysql::CustomDigest(s, std::span<char>(q.data(), q.size()), SqlDigestFlags());
  return std::string(r.digest);
}

TEST(DigestDepth, DeepSubqueries) {
  Settings s;
  s.SetMaxDigestLength(65000);
  const int n = 8000;  // "(select " per level: 64000 bytes
  std::string q;
  for (int i = 0; i < n; ++i) q += "(select ";
  q += "1";
  for (int i = 0; i < n; ++i) q += ")";
  std::string d;
  onSmallStack([&] { d = digestOf(q, s); });
  EXPECT_EQ(d.compare(0, 16, "(select (select "), 0);
  EXPECT_LE(d.size(), 65000u);
}

TEST(DigestDepth, LongStatementChains) {
  Settings s;
  s.SetMaxDigestLength(65000);
  std::string q;
  while (q.size() < 64990) q += "/**/;";
  std::string d;
  onSmallStack([&] { d = digestOf(q, s); });
  EXPECT_EQ(d, "");
  q.clear();
  while (q.size() < 64990) q += "1;";
  onSmallStack([&] { d = digestOf(q, s); });
  EXPECT_EQ(d.compare(0, 6, "?;?;?;"), 0);
}

TEST(DigestDepth, DeepParenthesesAndInLists) {
  std::string q = "select * from t where a in (";
  for (int i = 0; i < 20000; ++i) q += "(";
  for (int i = 0; i < 20000; ++i) q += ")";
  q += ")";
  std::string d;
  onSmallStack([&] { d = digestOf(q); });
  EXPECT_FALSE(d.empty());
}

}  // namespace
}  // namespace zq::core::digest
