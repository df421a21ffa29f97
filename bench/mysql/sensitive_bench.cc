// The secret check on the hot path: every statement text passes it before
// its event leaves the decoder. Three corpora of ordinary traffic, where
// the check must find nothing and cost next to nothing: sysbench-like OLTP
// statements, ORM-style statements (backquoted names, joins, IN lists,
// comment tags, e-mail addresses in literals) and long statements (a 4 KiB
// multi-row INSERT). A fourth corpus names passwords, keys and the account
// tables without carrying a secret, so that every statement is read token
// by token: the cost of the full read. The whole analysis (digest, check,
// query id) is measured beside it for scale.
#include <benchmark/benchmark.h>

#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/query_analysis.h"
#include "agents/proto/mysql/sensitive/sensitive.h"

namespace zq::agents::proto::mysql {
namespace {

std::string Digits(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char('0' + rng() % 10));
  return s;
}

std::vector<std::string> Oltp() {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    const std::string t = "sbtest" + std::to_string(1 + rng() % 16), id = Digits(rng, 6);
    switch (rng() % 5) {
      case 0: out.push_back("SELECT c FROM " + t + " WHERE id=" + id); break;
      case 1: out.push_back("SELECT DISTINCT c FROM " + t + " WHERE id BETWEEN " + id + " AND " + id + "99 ORDER BY c"); break;
      case 2: out.push_back("UPDATE " + t + " SET c='" + Digits(rng, 40) + "' WHERE id=" + id); break;
      case 3: out.push_back("DELETE FROM " + t + " WHERE id=" + id); break;
      default:
        out.push_back("INSERT INTO " + t + " (id, k, c, pad) VALUES (" + id + ", " + Digits(rng, 5) + ", '" +
                      Digits(rng, 60) + "', '" + Digits(rng, 40) + "')");
    }
  }
  return out;
}

std::vector<std::string> Orm() {
  std::mt19937 rng(11);
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = Digits(rng, 5);
    switch (rng() % 6) {
      case 0:
        out.push_back("SELECT `users`.`id`, `users`.`email`, `users`.`created_at` FROM `users` WHERE `users`.`email` = "
                      "'user" + id + "@example.com' LIMIT 1");
        break;
      case 1:
        out.push_back("/* app=shop controller=orders action=show */ SELECT o.id, o.total, c.name FROM orders o "
                      "INNER JOIN customers c ON c.id = o.customer_id WHERE o.id IN (" + id + ", " + Digits(rng, 5) +
                      ", " + Digits(rng, 5) + ") ORDER BY o.created_at DESC");
        break;
      case 2:
        out.push_back("INSERT INTO `sessions` (`token_hash`, `user_id`, `expires`) VALUES ('" + Digits(rng, 32) +
                      "', " + id + ", NOW() + INTERVAL 1 DAY) ON DUPLICATE KEY UPDATE `expires` = VALUES(`expires`)");
        break;
      case 3:
        out.push_back("UPDATE `products` SET `stock` = `stock` - 1, `updated_at` = NOW() WHERE `id` = " + id +
                      " AND `stock` > 0");
        break;
      case 4:
        out.push_back("SELECT COUNT(*) AS n FROM events WHERE type = 'click' AND created_at > '2024-01-0" +
                      std::to_string(1 + rng() % 9) + " 00:00:00'");
        break;
      default:
        out.push_back("SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci");
    }
  }
  return out;
}

std::vector<std::string> Long() {
  std::mt19937 rng(13);
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) {
    std::string s = "INSERT INTO measurements (sensor_id, taken_at, value, note) VALUES ";
    while (s.size() < 4096) {
      // Drawn in order, then appended in place (one chain of temporaries
      // made gcc 12 see a memcpy of impossible size at -O3).
      const std::string id = Digits(rng, 4);
      const std::string day = std::to_string(1 + rng() % 9);
      const std::string whole = Digits(rng, 3);
      const std::string fraction = Digits(rng, 2);
      s.append("(").append(id).append(", '2024-05-0").append(day).append(" 12:00:00', ");
      s.append(whole).append(".").append(fraction).append(", 'ok'),");
    }
    s.back() = ';';
    out.push_back(s);
  }
  return out;
}

// Every one of these is read token by token; none carries a secret.
std::vector<std::string> Mentions() {
  return {
      "SELECT id, password_hash FROM users WHERE id = 17",
      "SELECT User, Host FROM mysql.user",
      "CREATE TABLE accounts (id INT PRIMARY KEY, password VARCHAR(64), KEY (password(8)))",
      "SET GLOBAL validate_password.policy = LOW",
      "SELECT identified FROM t WHERE id = 3",
      "SHOW VARIABLES LIKE '%connection%'",
      "SELECT id FROM events WHERE kind = 'decode' LIMIT 10",
  };
}

void Check(benchmark::State& s, const std::vector<std::string>& corpus) {
  size_t i = 0, bytes = 0;
  for (auto _ : s) {
    const std::string& t = corpus[i++ % corpus.size()];
    benchmark::DoNotOptimize(sensitive::TextMayCarrySecret(t, "app"));
    bytes += t.size();
  }
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(int64_t(bytes));
}

// shared: the settings as an agent holds them (DecoderContext::From), where
// statements of a shape seen before take its digest from the thread's
// memo; otherwise a value of its own, digested every time.
void Analyze(benchmark::State& s, const std::vector<std::string>& corpus, bool shared = false) {
  const DecoderContext context = DecoderContext::From(DecoderSettings{});
  const DecoderSettings own;
  const DecoderSettings& settings = shared ? *context.settings : own;
  DecoderRuntime runtime;
  QueryAnalysis a;
  std::vector<std::string> payloads;
  for (const std::string& t : corpus) payloads.push_back("\x03" + t);
  std::string buf;
  size_t i = 0;
  for (auto _ : s) {
    buf = payloads[i++ % payloads.size()];  // the analysis digests in place
    AnalyzeQueryInto(std::span<char>(buf.data(), buf.size()), 0, "app", settings, runtime, &a);
    benchmark::DoNotOptimize(a.queryID);
  }
  s.SetItemsProcessed(s.iterations());
}

void BM_SecretCheckOltp(benchmark::State& s) { Check(s, Oltp()); }
void BM_SecretCheckOrm(benchmark::State& s) { Check(s, Orm()); }
void BM_SecretCheckLong(benchmark::State& s) { Check(s, Long()); }
void BM_SecretCheckMentions(benchmark::State& s) { Check(s, Mentions()); }
void BM_AnalyzeOltp(benchmark::State& s) { Analyze(s, Oltp()); }
void BM_AnalyzeOrm(benchmark::State& s) { Analyze(s, Orm()); }
void BM_AnalyzeOltpShared(benchmark::State& s) { Analyze(s, Oltp(), true); }
void BM_AnalyzeOrmShared(benchmark::State& s) { Analyze(s, Orm(), true); }

BENCHMARK(BM_SecretCheckOltp);
BENCHMARK(BM_SecretCheckOrm);
BENCHMARK(BM_SecretCheckLong);
BENCHMARK(BM_SecretCheckMentions);
BENCHMARK(BM_AnalyzeOltp);
BENCHMARK(BM_AnalyzeOrm);
BENCHMARK(BM_AnalyzeOltpShared);
BENCHMARK(BM_AnalyzeOrmShared);

}  // namespace
}  // namespace zq::agents::proto::mysql

BENCHMARK_MAIN();
