#include "xnet/proxy/url.h"

#include <gtest/gtest.h>

namespace zq::xnet::proxy {
namespace {

TEST(ParseURL, Parts) {
  auto u = ParseURL("SOCKS5://us%40er:p%3Ass@proxy.example:1080/x?a=1");
  ASSERT_TRUE(u.ok()) << u.status();
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "us@er");
  EXPECT_TRUE(u->hasPassword);
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "proxy.example:1080");
  EXPECT_EQ(u->Hostname(), "proxy.example");
  EXPECT_EQ(u->Port(), "1080");
  EXPECT_EQ(u->path, "/x");
  EXPECT_EQ(u->rawQuery, "a=1");

  auto v6 = ParseURL("http://[::1]:3128");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "3128");
  auto bare = ParseURL("https://[::1]");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->Port(), "");
  auto user = ParseURL("socks5://u@h");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->user, "u");
  EXPECT_FALSE(user->hasPassword);
}

TEST(ParseURL, ErrorsNeverShowThePassword) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"http://u:pw@h:x1", "parse \"http://secret@h:x1\": invalid port \":x1\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"://h", "parse \"://h\": missing protocol scheme"},
      {"1h:2/x", "parse \"1h:2/x\": first path segment in URL cannot contain colon"},
      {"http://u:p%zz@h", "parse \"http://secret@h\": invalid URL escape \"%zz\""},
      {"http://h\n", "parse \"http://h\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(std::string(u.status().message()), c.err);
  }
}

TEST(RedactURL, HidesUserInformation) {
  EXPECT_EQ(RedactURL("socks5://user:pw@proxy:1080"), "socks5://secret@proxy:1080");
  EXPECT_EQ(RedactURL("http://token@proxy/p@x"), "http://secret@proxy/p@x");
  EXPECT_EQ(RedactURL("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(RedactURL("auto"), "auto");
  EXPECT_EQ(RedactURL(""), "");
}

}  // namespace
}  // namespace zq::xnet::proxy
