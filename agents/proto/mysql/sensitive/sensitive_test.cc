#include "agents/proto/mysql/sensitive/sensitive.h"

#include <gtest/gtest.h>

namespace zq::agents::proto::mysql::sensitive {
namespace {

TEST(Sensitive, Table) {
  struct Case {
    const char* verb;
    const char* digest;
    bool want;
  } cases[] = {
      {"set", "set password = ?", true},
      {"set", "set password for ? = password(?)", true},
      {"set", "set names ?", false},
      {"alter", "alter user ? identified by ?", true},
      {"alter", "alter table t add column password int", false},
      {"create", "create user ? identified by ?", true},
      {"create", "create table t (password varchar(?))", false},
      {"select", "select password from users", false},
      {"grant", "grant all on *.* to ? identified by ?", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryTextMayContainSensitiveData(c.verb, c.digest), c.want) << c.verb << " / " << c.digest;
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql::sensitive
