// The replay digests every statement as the agent does: its decoder and
// digest settings are the agent's defaults (prefix collapse, tag sets and
// the rest), so a statement has the same family id in both tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/options/mysql_options.h"
#include "agents/proto/mysql/query_id.h"
#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"
#include "tools/zq-replay/mysql_factory.h"

namespace zq::tools::replay {
namespace {

struct Digested {
  std::string digest;
  std::vector<core::digest::Tag> tags;
};

Digested DigestWith(const agents::proto::mysql::DecoderSettings& s, std::string text) {
  // The tag policy is the run-time value the settings' lists start.
  const auto context = agents::proto::mysql::DecoderContext::From(s);
  auto r = core::digest::mysql::CustomDigest(s.digest, std::span<char>(text.data(), text.size()),
                                             core::digest::SqlDigestFlags(s.baseDigestFlags), nullptr,
                                             &context.runtime->tagPolicy());
  return {std::string(r.digest), r.tags};
}

TEST(ReplayDefaults, StatementsGetTheAgentsDigestAndFamily) {
  const agents::proto::mysql::DecoderSettings replay = ReplayDecoderSettings(2048);
  const agents::proto::mysql::DecoderSettings agent = agents::options::DefaultDecoderSettings();
  struct Case {
    const char* text;
    const char* digest;  // as the agent digests it
    size_t tags;         // comment tags kept
  } cases[] = {
      // Temporary tables by the agent's default prefixes: one family.
      {"SELECT id FROM tmp_orders WHERE id = 4", "select id from tmp_? where id=?", 0},
      {"SELECT id FROM temp_users WHERE id = 4", "select id from temp_? where id=?", 0},
      {"SELECT id FROM i_tmp_carts WHERE id = 4", "select id from i_tmp_? where id=?", 0},
      {"SELECT id FROM orders WHERE id = 4", "select id from orders where id=?", 0},
      // The agent drops "uuid" tags by default; others are kept.
      {"SELECT 1 /* app=billing uuid=5d1e */", "select ?", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Digested r = DigestWith(replay, c.text);
    const Digested a = DigestWith(agent, c.text);
    EXPECT_EQ(r.digest, c.digest);
    EXPECT_EQ(r.digest, a.digest);
    EXPECT_EQ(agents::proto::mysql::QueryIdOf(r.digest), agents::proto::mysql::QueryIdOf(a.digest));
    EXPECT_EQ(r.tags.size(), c.tags);
  }
  EXPECT_EQ(replay.digest.pfxCollapse, agent.digest.pfxCollapse);
  EXPECT_EQ(replay.digest.maxDigestLength, 2048);
  EXPECT_EQ(ReplayDecoderSettings(0).digest.maxDigestLength, 65000);
  EXPECT_EQ(replay.baseDigestFlags, agent.baseDigestFlags);
  EXPECT_EQ(replay.ansiQuotes, agent.ansiQuotes);
}

}  // namespace
}  // namespace zq::tools::replay
