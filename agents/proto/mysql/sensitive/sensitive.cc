#include "agents/proto/mysql/sensitive/sensitive.h"

namespace zq::agents::proto::mysql::sensitive {
namespace {

struct Rule {
  std::string_view verb;
  std::string_view marker;  // looked for in the digest
};

// SET PASSWORD / SET ... password=..., ALTER USER ... IDENTIFIED BY, CREATE USER.
constexpr Rule kRules[] = {
    {"set", "password"},
    {"alter", "alter user"},
    {"create", "create user"},
};

}  // namespace

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest) {
  for (const Rule& r : kRules) {
    if (verb == r.verb && digest.find(r.marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace zq::agents::proto::mysql::sensitive
