/*
 * Runs a client against a recording API server placed under the path prefix /api. The tests check
 * each endpoint's method, path, body and headers, both directly and through an HTTP proxy and a
 * SOCKS5 proxy; they also cover dry runs, status and answer handling, traffic counts, request
 * building, secret redaction, and keeping the token out of errors and logs. Each test gets a fresh
 * client from NewClient with a RecordingLogger, so warnings can be compared as formatted lines.
 * Only() asserts that exactly one request was recorded and clears the record. Because NewClient
 * keeps every earlier client in the process-wide list, the global totals are checked as
 * differences.
 */
#include "api-client/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "tests/apistandin/fixture.h"
#include "tests/netpeers/standin.h"
#include "xnet/netsetup.h"

namespace zq::api_client {
namespace {

using tests::netpeers::ApiStandin;
using tests::netpeers::kMicrosocksOut;
using tests::netpeers::kTinyproxyOut;
using tests::netpeers::Microsocks;
using tests::netpeers::Recorded;
using tests::netpeers::TempDir;
using tests::netpeers::Tinyproxy;

// The token is searched for in error texts and in the log file, so it has to be a distinctive
// string.
constexpr const char* kToken = "tok-5ecret-123";
constexpr const char* kAgent = "zq-mysql-query";

// Compares message text only; the status code is ignored.
std::string Msg(const absl::Status& s) { return std::string(s.message()); }

// Keeps each warning as the finished text, so tests can compare it exactly with what WarnUnasked
// formats.
class RecordingLogger final : public Logger {
 public:
  void Warnf(fmt::string_view format, fmt::format_args args) override { lines.push_back(fmt::vformat(format, args)); }
  std::vector<std::string> lines;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wrapped in ASSERT_NO_FATAL_FAILURE so that a failing setup stops the test before any call is
    // made.
    ASSERT_NO_FATAL_FAILURE(tests::apistandin::PointApiClientAt(api_, "/api"));
    client_ = NewClient(kToken);
    log_ = std::make_shared<RecordingLogger>();
    client_->Log = log_;
  }

  // Expects exactly one recorded request and clears the record for the next check; when nothing
  // was recorded it returns an empty Recorded, so the caller's comparisons fail instead of reading
  // past the end.
  Recorded Only() {
    auto seen = api_.Requests();
    EXPECT_EQ(seen.size(), 1u);
    api_.ClearRequests();
    return seen.empty() ? Recorded{} : seen.front();
  }

  ApiStandin api_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<RecordingLogger> log_;
};

// Every endpoint with its method, path and body, directly and through both
// kinds of proxy.
TEST_F(ClientTest, EveryEndpointDirectAndThroughProxies) {
  Tinyproxy tiny;
  Microsocks socks;
  ASSERT_TRUE(tiny.ok());
  ASSERT_TRUE(socks.ok());
  api_.SetRules(R"([{"match": "/config/current", "status": 200, "body": "{\"ok\":\"yes\"}"},
                    {"match": "/config", "status": 200, "body": "{\"log-level\":\"debug\",\"x\":null}"}])");
  struct Route {
    std::string proxy;
    const char* seenFrom;
  } routes[] = {
      {"", "127.0.0.1"},
      {"http://127.0.0.1:" + std::to_string(tiny.port()), kTinyproxyOut},
      {"socks5://127.0.0.1:" + std::to_string(socks.port()), kMicrosocksOut},
  };
  const std::string base = "/api/v2/hosts/7/agents/zq-mysql-query";
  for (const auto& route : routes) {
    SCOPED_TRACE("proxy " + route.proxy);
    // NetSetup replaces the process-wide transport, and Send picks it up for each request, so the
    // same client switches routes between loops.
    ASSERT_TRUE(xnet::NetSetup(route.proxy, false, false).ok());
    struct Call {
      std::function<absl::Status()> run;
      const char* method;
      std::string path;
      std::string body;
    } calls[] = {
        {[&] { return client_->Agents.CheckIn(7, kAgent, 42, "1.0", 10, "sha1", 20, {{"tick", "OK", "", 20}}).error; },
         "POST", base + "/checkin",
         R"({"pid":42,"version":"1.0","started":10,"sha":"sha1","ts":20,"tasks":[{"name":"tick","status":"OK","event":"","ts":20}]})"},
        {[&] { return client_->Agents.PublishFeatures(7, kAgent, {{"f", "d", "on", "info", "", {}, 3}}).error; },
         "POST", base + "/features",
         R"([{"name":"f","description":"d","state":"on","severity":"info","extra":"","ts":3}])"},
        {[&] {
           auto r = client_->Agents.GetConfig(7, kAgent);
           // The served {"log-level":"debug","x":null} decodes with x mapped to "", because a null
           // becomes an empty text.
           EXPECT_EQ(r.config, (std::map<std::string, std::string>{{"log-level", "debug"}, {"x", ""}}));
           return r.error;
         },
         "GET", base + "/config", "{}"},
        {[&] { return client_->Agents.ReportConfig(7, kAgent, {{"log-level", {"info", "default", false}}}).error; },
         "PUT", base + "/config/current?version=1", R"({"Elems":{"log-level":{"value":"info","source":"default"}}})"},
        {[&] { return client_->Agents.SendProfile(7, kAgent, "heap", std::string("\x01\x02", 2)).error; }, "POST",
         base + "/profiles/heap", R"("AQI=")"},
        {[&] {
           Event ev;
           ev.type = "Agent Startup";
           return client_->Events.Create(ev).error;
         },
         "POST", "/api/v2/events",
         R"({"start":0,"uuid":"","host":0,"type":"Agent Startup","group":"system","metric":"","duration":0,"level":"","score":0,"digest":"0","message":"","meta":""})"},
        {[&] { return client_->Queries.BulkCreate({{5, 6, "mysql", "select ?", {}}}).error; }, "PUT",
         "/api/v2/queries", R"([{"id":"5","created":6,"type":"mysql","digest":"select ?","tags":null}])"},
    };
    for (auto& c : calls) {
      absl::Status err = c.run();
      EXPECT_TRUE(err.ok()) << c.path << ": " << err;
      Recorded r = Only();
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.body, c.body) << c.path;
      EXPECT_EQ(r.client, route.seenFrom) << c.path;
      EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
      EXPECT_EQ(r.Header("Accept"), "application/json");
      EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
      EXPECT_EQ(r.Header("Pragma"), "no-cache");
      EXPECT_EQ(r.Header("User-Agent"), "orvelle-api-client/v0.2.4");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      // Every call here sends a body, so each one is gzipped.
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
      // rawLen is the size of the body as received, and it must match the announced
      // Content-Length.
      EXPECT_EQ(std::to_string(r.rawLen), r.Header("Content-Length"));
    }
  }
  // Every answer served here is either empty or decoded by a holder, so no warning is expected.
  EXPECT_TRUE(log_->lines.empty()) << log_->lines.front();
}

// Six writes get a local 200 with no error, and nothing is sent or counted; the GET that follows
// goes out, decodes, and is counted as one request.
TEST_F(ClientTest, DryRunSendsOnlyReads) {
  client_->SetReadOnly(true);
  api_.SetRules(R"([{"match": "/config", "status": 200, "body": "{\"a\":\"b\"}"}])");
  Event ev;
  std::vector<CallResult> writes = {
      client_->Agents.CheckIn(7, kAgent, 1, "v", 1, "s", 1, {}),
      client_->Agents.PublishFeatures(7, kAgent, {}),
      client_->Agents.ReportConfig(7, kAgent, {}),
      client_->Agents.SendProfile(7, kAgent, "cpu", "x"),
      client_->Events.Create(ev),
      client_->Queries.BulkCreate({}),
  };
  for (const auto& w : writes) {
    EXPECT_TRUE(w.error.ok());
    ASSERT_TRUE(w.response);
    EXPECT_EQ(w.response->statusCode, 200);
    EXPECT_EQ(w.response->status, "200 OK");
  }
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_EQ(client_->GetStats().requests, 0u);
  auto cfg = client_->Agents.GetConfig(7, kAgent);
  EXPECT_TRUE(cfg.error.ok()) << cfg.error;
  EXPECT_EQ(cfg.config.at("a"), "b");
  EXPECT_EQ(Only().method, "GET");
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

TEST_F(ClientTest, AnswersStatusesAndRedirects) {
  api_.SetRules(R"([{"match": "/hosts/1/", "status": 204},
                    {"match": "/hosts/2/", "status": 200, "body": "ok"},
                    {"match": "/hosts/3/", "status": 302, "headers": {"Location": "/elsewhere"}},
                    {"match": "/queries", "status": 500, "body": "boom"},
                    {"match": "/hosts/4/", "status": 200, "body": "{\"n\": 5}"},
                    {"match": "/hosts/5/", "status": 200, "body": "", "chunked": true},
                    {"match": "/hosts/6/", "status": 200, "body": "{\"a\":\"b\"} trailing"},
                    {"match": "/hosts/8/", "status": 200, "body": "[1]"},
                    {"match": "/hosts/9/", "status": 200, "body": "{\"a\":"},
                    {"match": "/hosts/10/", "status": 200, "body": "payload\n\u0001with \"quotes\" and more than fifty bytes in all of it"}])");
  // A 204 with no body is neither decoded nor warned about.
  auto r = client_->Agents.CheckIn(1, kAgent, 1, "v", 1, "s", 1, {});
  EXPECT_TRUE(r.error.ok()) << r.error;
  EXPECT_EQ(r.response->statusCode, 204);
  EXPECT_TRUE(log_->lines.empty());

  r = client_->Agents.CheckIn(2, kAgent, 1, "v", 1, "s", 1, {});
  EXPECT_TRUE(r.error.ok());
  ASSERT_EQ(log_->lines.size(), 1u);
  // A body sent to a call without a holder produces one warning that shows its length of 2.
  EXPECT_EQ(log_->lines[0], "POST /hosts/2/agents/zq-mysql-query/checkin unexpected payload[2] \"ok\"");

  r = client_->Agents.CheckIn(10, kAgent, 1, "v", 1, "s", 1, {});
  ASSERT_EQ(log_->lines.size(), 2u);
  EXPECT_EQ(log_->lines[1],
            "POST /hosts/10/agents/zq-mysql-query/checkin unexpected payload[61] "
            "\"payload..with \\\"quotes\\\" and more than fifty bytes i\"");

  api_.ClearRequests();
  r = client_->Agents.CheckIn(3, kAgent, 1, "v", 1, "s", 1, {});
  // The refused redirect names the new location in the error, yet the 302 response is still
  // returned, and only one request reaches the server.
  EXPECT_EQ(Msg(r.error), "Post \"" + api_.url() + "/elsewhere\": api-client does not follow HTTP redirects");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 302);
  EXPECT_EQ(api_.Requests().size(), 1u) << "the new location is not requested";

  api_.ClearRequests();
  // The 600 'x' characters make a larger body; the 500 error reports the same byte count the
  // server received as rawLen.
  r = client_->Queries.BulkCreate({{1, 2, "mysql", std::string(600, 'x') + "select ?", {}}});
  auto sent = Only();
  EXPECT_EQ(Msg(r.error), "HTTP Status Code: 500 Internal Server Error [sending " + std::to_string(sent.rawLen) +
                              " bytes]");
  EXPECT_EQ(r.response->statusCode, 500);

  auto cfg = client_->Agents.GetConfig(4, kAgent);
  // Host 4 answers an object holding a number, which is not a text, so decoding fails.
  EXPECT_NE(Msg(cfg.error).find("cannot unmarshal number"), std::string::npos) << cfg.error;
  cfg = client_->Agents.GetConfig(5, kAgent);
  // Host 5 serves an empty chunked body, whose length is unannounced, so the call is not an error.
  EXPECT_TRUE(cfg.error.ok()) << "an empty answer of unannounced length: " << cfg.error;
  EXPECT_TRUE(cfg.config.empty());
  cfg = client_->Agents.GetConfig(6, kAgent);
  // Host 6 has text after the first value, which is never read.
  EXPECT_TRUE(cfg.error.ok()) << "only the first value is read: " << cfg.error;
  EXPECT_EQ(cfg.config.at("a"), "b");
  cfg = client_->Agents.GetConfig(8, kAgent);
  EXPECT_NE(Msg(cfg.error).find("cannot unmarshal array"), std::string::npos) << cfg.error;
  // Host 9 serves a cut-off object, which fails to parse.
  cfg = client_->Agents.GetConfig(9, kAgent);
  EXPECT_FALSE(cfg.error.ok());
  // Answers that decoded or failed to decode add no warning beyond the two from earlier.
  EXPECT_EQ(log_->lines.size(), 2u) << "decoded or failed answers are not logged";
}

TEST_F(ClientTest, TrafficGroupsAndTotals) {
  api_.SetRules(R"([{"match": "/queries", "status": 500}])");
  // Clients from other tests remain in the global list, so only the difference is checked.
  Traffic before = GetStats();
  Event ev;
  ASSERT_TRUE(client_->Agents.CheckIn(7, kAgent, 1, "v", 1, "s", 1, {}).error.ok());
  ASSERT_TRUE(client_->Events.Create(ev).error.ok());
  EXPECT_FALSE(client_->Queries.BulkCreate({{1, 2, "t", "d", {}}}).error.ok());
  auto seen = api_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  Traffic t = client_->GetStats();
  // The 500 answer still counts as a request, and its bytes go to the "queries" group.
  EXPECT_EQ(t.requests, 3u) << "failed requests count too";
  EXPECT_EQ(t.byGroup.at("hosts"), seen[0].rawLen);
  EXPECT_EQ(t.byGroup.at("events"), seen[1].rawLen);
  EXPECT_EQ(t.byGroup.at("queries"), seen[2].rawLen);
  EXPECT_EQ(t.bytes, seen[0].rawLen + seen[1].rawLen + seen[2].rawLen);
  client_->SetReadOnly(true);
  ASSERT_TRUE(client_->Agents.CheckIn(7, kAgent, 1, "v", 1, "s", 1, {}).error.ok());
  // A dry-run write changes neither this client's count nor the global one.
  EXPECT_EQ(client_->GetStats().requests, 3u) << "a dry-run write counts nowhere";
  Traffic after = GetStats();
  EXPECT_EQ(after.requests - before.requests, 3u);
  EXPECT_EQ(after.byGroup["hosts"] - before.byGroup["hosts"], seen[0].rawLen);

  // A request with no body and an odd path still counts, under "_".
  client_->SetReadOnly(false);
  // An empty path still counts as a request; its group would be "_", but with 0 bytes no group
  // entry is made.
  ASSERT_TRUE(client_->makeRequest("GET", "", {}, nullptr, nullptr).error.ok());
  EXPECT_EQ(client_->GetStats().requests, 4u);
  EXPECT_EQ(client_->GetStats().byGroup.count("_"), 0u) << "no bytes, no group entry";
}

TEST_F(ClientTest, RequestBuilding) {
  ASSERT_TRUE(client_->makeRequest("GET", "/q", {{"b", "x y"}, {"a", "1&2"}}, nullptr, nullptr).error.ok());
  Recorded r = Only();
  // The query is sorted by name and escaped: "1&2" becomes 1%262 and the blank in "x y" becomes
  // '+'.
  EXPECT_EQ(r.path, "/api/v2/q?a=1%262&b=x+y");
  EXPECT_EQ(r.Header("Content-Type"), "application/json") << "also without a body";
  EXPECT_EQ(r.Header("Content-Encoding"), "");

  // The method check fails before anything is sent, and its message quotes the method.
  EXPECT_EQ(Msg(client_->makeRequest("BAD METHOD", "/q", {}, nullptr, nullptr).error),
            "net/http: invalid method \"BAD METHOD\"");
  // An unparsable base address makes the call fail while the request is built.
  SetBaseURL("http://[::1");
  EXPECT_FALSE(client_->makeRequest("GET", "/q", {}, nullptr, nullptr).error.ok());
  Json nan = Number(std::nan(""));
  SetBaseURL(api_.url());
  // NaN cannot be written as JSON, so EncodeBody fails before any request is built.
  EXPECT_EQ(Msg(client_->makeRequest("POST", "/q", {}, &nan, nullptr).error), "json: unsupported value: NaN");
  // None of the three failing calls reached the server.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(ClientTest, ReportConfigHidesSecrets) {
  // The keys cover a sensitive element, a "secret-" name with and without a value, a plain value,
  // a proxy URL with a user and password, and an unset value.
  std::map<std::string, ConfigElem> cfg = {
      {"api-token", {kToken, "env", true}},
      {"secret-key", {"k", "file", false}},
      {"secret-empty", {"", "", false}},
      {"log-level", {"info", "", false}},
      {"proxy-uri", {"socks5://agent:pw@proxy:1080", "flag", false}},
      {"unset", {std::nullopt, "", false}},
  };
  ASSERT_TRUE(client_->Agents.ReportConfig(7, kAgent, cfg).error.ok());
  // Elements are written in ascending key order. The user and password in the proxy URL become
  // "secret", the empty secret stays "", and the unset value is null.
  EXPECT_EQ(Only().body, R"({"Elems":{"api-token":{"value":"secret","source":"env","sensitive":true},)"
                         R"("log-level":{"value":"info"},"proxy-uri":{"value":"socks5://secret@proxy:1080","source":"flag"},)"
                         R"("secret-empty":{"value":""},"secret-key":{"value":"secret","source":"file"},)"
                         R"("unset":{"value":null}}})");
  Event ev;
  // Create fills the caller's own event, which the test checks afterwards.
  ev.group = "";
  client_->Events.Create(ev);
  EXPECT_EQ(ev.group, "system");
}

TEST_F(ClientTest, TokenNeverLogged) {
  TempDir dir;
  ASSERT_TRUE(log::UseLogfile(dir.path() + "/agent.log").ok());
  // The process log is pointed at a temporary file, and level 6 lets the lines this test checks
  // reach it.
  log::SetLevel(6);
  client_->Log = std::make_shared<ProcessLogger>();
  api_.SetRules(R"([{"match": "/hosts/2/", "status": 200, "body": "ok"}])");
  client_->Agents.CheckIn(2, kAgent, 1, "v", 1, "s", 1, {});
  // An https address on a free port makes the second call fail to connect, so the error text and
  // the log can be searched for the token.
  SetBaseURL("https://127.0.0.1:" + std::to_string(tests::netpeers::FreePort()));
  auto r = client_->Agents.CheckIn(2, kAgent, 1, "v", 1, "s", 1, {});
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(Msg(r.error).find(kToken), std::string::npos);
  std::ifstream in(dir.path() + "/agent.log");
  std::stringstream text;
  text << in.rdbuf();
  // The log must hold the warning from the first call and a line with "Dial(" from the failed
  // second call, but never the token.
  EXPECT_NE(text.str().find("unexpected payload[2] \"ok\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Dial("), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace zq::api_client
