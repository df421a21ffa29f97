#include "xnet/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "log/log.h"
#include "tests/netpeers/standin.h"
#include "xnet/dial.h"
#include "xnet/duration.h"
#include "xnet/netsetup.h"
#include "xnet/quote.h"

namespace zq::xnet {
namespace {

using namespace std::chrono_literals;
using tests::netpeers::ApiStandin;
using tests::netpeers::GetTestCA;
using tests::netpeers::kMicrosocksOut;
using tests::netpeers::kTinyproxyOut;
using tests::netpeers::Microsocks;
using tests::netpeers::ChildRun;
using tests::netpeers::ScriptedServer;
using tests::netpeers::TempDir;
using tests::netpeers::Tinyproxy;

std::string Msg(const absl::Status& s) { return std::string(s.message()); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends one GET through the installed default client and returns the
// client address the stand-in saw ("" on error, with the error in *err).
std::string ClientSeenBy(ApiStandin& api, std::string* err = nullptr, const std::string& url = "") {
  api.ClearRequests();
  Request req;
  req.url = (url.empty() ? api.url() : url) + "/v2/ping";
  Result r = DefaultClient()->Do(req);
  if (!r.error.ok()) {
    if (err) *err = Msg(r.error);
    return "";
  }
  auto seen = api.Requests();
  return seen.empty() ? "none" : seen.back().client;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SSL_CERT_FILE", GetTestCA().caFile.c_str(), 1);
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "ALL_PROXY", "all_proxy", "SOCKS_SERVER"}) {
      unsetenv(v);
    }
    ASSERT_TRUE(api_.ok());
  }
  ApiStandin api_;
};

TEST_F(HttpTest, TlsModes) {
  struct Case {
    const char* name;
    bool systemHasCA, builtin, skip;
    bool ok;
  } cases[] = {
      {"system roots with the test CA", true, false, false, true},
      {"system roots without it", false, false, false, false},
      {"built-in roots", true, true, false, false},
      {"any certificate", false, false, true, true},
      {"built-in roots, any certificate", false, true, true, true},
  };
  for (const auto& c : cases) {
    if (c.systemHasCA) {
      setenv("SSL_CERT_FILE", GetTestCA().caFile.c_str(), 1);
    } else {
      setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    }
    ASSERT_TRUE(NetSetup("", c.builtin, c.skip).ok());
    std::string err;
    std::string seen = ClientSeenBy(api_, &err);
    EXPECT_EQ(!seen.empty(), c.ok) << c.name << ": " << err;
    if (!c.ok) {
      EXPECT_NE(err.find("Get \"" + api_.url() + "/v2/ping\": "), std::string::npos) << err;
    }
  }
  EXPECT_GT(CountPEMCertificates(BuiltinRootsPEM()), 100u);
  EXPECT_EQ(CountPEMCertificates("not a certificate"), 0u);
}

TEST_F(HttpTest, AnswersHeadersBodiesAndPooling) {
  ASSERT_TRUE(NetSetup("", false, false).ok());
  api_.SetRules(R"([{"match": "/big", "status": 200, "body": "0123456789abcdefghij"},
                    {"match": "/chunked", "status": 200, "body": "{}", "chunked": true},
                    {"match": "/gone", "status": 404, "body": "no"}])");
  Request req;
  req.method = "PUT";
  req.url = api_.url() + "/big";
  req.headers = {{"X-Test", "1"}};
  req.body = "payload";
  req.maxBody = 8;
  Result r = DefaultClient()->Do(req);
  ASSERT_TRUE(r.error.ok()) << r.error;
  EXPECT_EQ(r.response->statusCode, 200);
  EXPECT_EQ(r.response->status, "200 OK");
  EXPECT_EQ(r.response->contentLength, 20);
  EXPECT_EQ(r.response->body, "01234567");
  EXPECT_EQ(r.response->bodyBytes, 20u);
  EXPECT_TRUE(r.response->bodyTruncated);

  req.url = api_.url() + "/chunked";
  req.body.reset();
  req.method = "GET";
  r = DefaultClient()->Do(req);
  ASSERT_TRUE(r.error.ok()) << r.error;
  EXPECT_EQ(r.response->contentLength, -1);
  EXPECT_EQ(r.response->body, "{}");

  req.url = api_.url() + "/gone";
  r = DefaultClient()->Do(req);
  ASSERT_TRUE(r.error.ok()) << "a status is no transport error";
  EXPECT_EQ(r.response->statusCode, 404);
  EXPECT_EQ(r.response->status, "404 Not Found");

  auto seen = api_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[0].Header("X-Test"), "1");
  EXPECT_EQ(seen[0].Header("Expect"), "");
  EXPECT_EQ(seen[0].Header("Accept"), "") << "no header the caller did not set";
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[0].port, seen[2].port) << "one pooled connection";
}

TEST_F(HttpTest, RedirectsRefusedOrFollowed) {
  ASSERT_TRUE(NetSetup("", false, false).ok());
  api_.SetRules(R"([{"match": "/old", "status": 302, "headers": {"Location": "/new"}},
                    {"match": "/new", "status": 200, "body": "here"}])");
  Client refusing(DefaultTransport(), 60s, [](const Request&, int) { return absl::AbortedError("refused"); });
  Request req;
  req.method = "POST";
  req.url = api_.url() + "/old";
  req.body = "x";
  Result r = refusing.Do(req);
  EXPECT_EQ(Msg(r.error), "Post \"" + api_.url() + "/new\": refused");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 302);
  EXPECT_EQ(api_.Requests().size(), 1u) << "the new location is not requested";

  api_.ClearRequests();
  r = DefaultClient()->Do(req);
  ASSERT_TRUE(r.error.ok()) << r.error;
  EXPECT_EQ(r.response->body, "here");
  auto seen = api_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET") << "302 turns a POST into a GET";
}

TEST_F(HttpTest, TimeOutsCancelAndLog) {
  TempDir dir;
  const std::string logPath = dir.path() + "/agent.log";
  ASSERT_TRUE(log::UseLogfile(logPath).ok());
  log::SetLevel(6);
  ASSERT_TRUE(NetSetup("", false, false).ok());
  api_.SetRules(R"([{"match": "/slow", "status": 200, "delay": 3}])");

  Client quick(DefaultTransport(), 1s);
  Request req;
  req.url = api_.url() + "/slow?x=1";
  Result r = quick.Do(req);
  EXPECT_EQ(Msg(r.error),
            "Get \"" + req.url + "\": net/http: request canceled (Client.Timeout exceeded while awaiting headers)");

  // The answer head must come within the response-header time-out.
  TransportSettings s;
  s.responseHeaderTimeout = 1s;
  Client patient(std::make_shared<Transport>(s, ProxyChoice{}, proxy::Direct()), 60s);
  r = patient.Do(req);
  EXPECT_EQ(Msg(r.error), "Get \"" + req.url + "\": net/http: timeout awaiting response headers");

  // NetSetup installs a transport with the time-outs it is handed; its
  // trust settings still come from its own arguments alone.
  s.rootsPEM = "not a certificate";
  s.skipVerify = true;
  ASSERT_TRUE(NetSetup("", false, false, s).ok());
  EXPECT_EQ(DefaultTransport()->settings().responseHeaderTimeout, 1s);
  EXPECT_EQ(DefaultTransport()->settings().dialTimeout, TransportSettings{}.dialTimeout);
  EXPECT_EQ(DefaultTransport()->settings().rootsPEM, "");
  EXPECT_FALSE(DefaultTransport()->settings().skipVerify);
  ASSERT_TRUE(NetSetup("", false, false).ok());
  EXPECT_EQ(DefaultTransport()->settings().responseHeaderTimeout, TransportSettings{}.responseHeaderTimeout);

  // A proxy that accepts and never answers the CONNECT cannot hold the
  // request past its budget.
  ScriptedServer stall([](int fd) { tests::netpeers::ReadN(fd, 1); });
  ASSERT_TRUE(NetSetup("http://" + stall.addr(), false, false).ok());
  Client bounded(DefaultTransport(), 1s);
  auto start = Clock::now();
  r = bounded.Do(req);
  EXPECT_FALSE(r.error.ok());
  EXPECT_LT(Clock::now() - start, 20s);

  // A refused dial is logged at DEBUG.
  int closed = tests::netpeers::FreePort();
  ASSERT_TRUE(NetSetup("", false, false).ok());
  req.url = "https://127.0.0.1:" + std::to_string(closed) + "/";
  r = DefaultClient()->Do(req);
  const std::string addr = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(Msg(r.error), "Get \"" + req.url + "\": dial tcp " + addr + ": connect: Connection refused");

  std::string logText = ReadAll(logPath);
  EXPECT_NE(logText.find("Cancelling request with uri \"/slow?x=1\""), std::string::npos) << logText;
  EXPECT_NE(logText.find("Request with uri \"/slow?x=1\" successfully cancelled after "), std::string::npos);
  EXPECT_NE(logText.find("Dial(true, tcp, " + addr + ", 30s, 0s) failed: dial tcp " + addr +
                         ": connect: Connection refused"),
            std::string::npos)
      << logText;
}

TEST_F(HttpTest, HttpProxyWithConnectAndBypass) {
  Tinyproxy open, guarded("agent", "pw");
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(guarded.ok());
  const std::string openURL = "http://127.0.0.1:" + std::to_string(open.port());
  ASSERT_TRUE(NetSetup(openURL, false, false).ok());
  EXPECT_EQ(ClientSeenBy(api_), kTinyproxyOut);
  EXPECT_NE(open.log().find("CONNECT"), std::string::npos) << open.log();

  // Plain HTTP goes through the same proxy as an ordinary proxied request.
  ApiStandin plain(false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(ClientSeenBy(plain), kTinyproxyOut);

  const std::string guardedAddr = "127.0.0.1:" + std::to_string(guarded.port());
  ASSERT_TRUE(NetSetup("http://agent:pw@" + guardedAddr, false, false).ok());
  EXPECT_EQ(ClientSeenBy(api_), kTinyproxyOut);
  ASSERT_TRUE(NetSetup("http://agent:wrong@" + guardedAddr, false, false).ok());
  std::string err;
  EXPECT_EQ(ClientSeenBy(api_, &err), "");
  EXPECT_NE(err.find("proxy: CONNECT to 127.0.0.1:" + std::to_string(api_.port()) + " through " + guardedAddr +
                     ": 40"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("wrong"), std::string::npos) << "no password in error texts";

  // Link-local destinations go direct. The direct dialer here stands in for
  // the network and brings 169.254.169.254 to the stand-in on loopback.
  class ToLoopback final : public proxy::Dialer {
   public:
    explicit ToLoopback(int port) : port_(port) {}
    absl::StatusOr<proxy::Conn> Dial(std::string_view network, std::string_view address, Deadline d) override {
      std::string a(address);
      if (a.starts_with("169.254.169.254:")) a = "127.0.0.1:" + std::to_string(port_);
      return proxy::DialTCP(network, a, d, 0s);
    }
    int port_;
  };
  ProxyChoice viaProxy;
  viaProxy.kind = ProxyChoice::Kind::kHttpProxy;
  viaProxy.proxyURL = *proxy::ParseURL(openURL);
  TransportSettings anyCert;
  anyCert.skipVerify = true;
  Client c(std::make_shared<Transport>(anyCert, viaProxy, std::make_shared<ToLoopback>(api_.port())), 60s);
  Request req;
  req.url = "https://169.254.169.254:" + std::to_string(api_.port()) + "/meta";
  api_.ClearRequests();
  Result r = c.Do(req);
  ASSERT_TRUE(r.error.ok()) << r.error;
  EXPECT_EQ(api_.Requests().back().client, "127.0.0.1");
}

TEST_F(HttpTest, Socks5ProxyWithAndWithoutPassword) {
  Microsocks open, guarded("agent", "s3cret");
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(guarded.ok());
  ASSERT_TRUE(NetSetup("socks5://127.0.0.1:" + std::to_string(open.port()), false, false).ok());
  EXPECT_EQ(ClientSeenBy(api_), kMicrosocksOut);
  // The name is resolved by the proxy, not here.
  EXPECT_EQ(ClientSeenBy(api_, nullptr, "https://localhost:" + std::to_string(api_.port())), kMicrosocksOut);

  const std::string g = "127.0.0.1:" + std::to_string(guarded.port());
  ASSERT_TRUE(NetSetup("socks5://agent:s3cret@" + g, false, false).ok());
  EXPECT_EQ(ClientSeenBy(api_), kMicrosocksOut);
  ASSERT_TRUE(NetSetup("socks://agent:bad@" + g, false, false).ok());
  std::string err;
  EXPECT_EQ(ClientSeenBy(api_, &err), "");
  EXPECT_NE(err.find("proxy: SOCKS5 proxy at " + g + " rejected username/password"), std::string::npos) << err;
}

TEST(NetSetup, ProxySettingErrors) {
  struct Case {
    const char* setting;
    const char* err;
  } cases[] = {
      {"ftp://proxy.example:21", "unknown scheme ftp"},
      {"http://user:pw@proxy.example:x1", "parse \"http://secret@proxy.example:x1\": invalid port after host"},
      {"http://user:pa/ss@proxy.example", "parse \"http://secret@proxy.example\": invalid port after host"},
      {"://nope", "parse \"://nope\": missing protocol scheme"},
      {"socks5://proxy.example:0", "proxy: invalid port in proxy.example:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(NetSetup(c.setting, false, false)), c.err) << c.setting;
}

// Proxy choice from the environment, each case in a child process.
TEST_F(HttpTest, ProxyFromEnvironment) {
  Tinyproxy tiny;
  Microsocks socks;
  ASSERT_TRUE(tiny.ok());
  ASSERT_TRUE(socks.ok());
  const std::string tp = "http://127.0.0.1:" + std::to_string(tiny.port());
  const std::string sp = "127.0.0.1:" + std::to_string(socks.port());
  struct Case {
    const char* setting;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  } cases[] = {
      {"auto", {}, "127.0.0.1"},
      {"auto", {{"HTTPS_PROXY", tp}}, kTinyproxyOut},
      {"auto", {{"https_proxy", tp}}, kTinyproxyOut},
      {"auto", {{"HTTP_PROXY", tp}}, "127.0.0.1"},
      {"auto", {{"HTTPS_PROXY", tp}, {"NO_PROXY", "127.0.0.1"}}, "127.0.0.1"},
      {"auto", {{"HTTPS_PROXY", tp}, {"no_proxy", "127.0.0.0/8"}}, "127.0.0.1"},
      {"auto", {{"HTTPS_PROXY", tp}, {"NO_PROXY", "*"}}, "127.0.0.1"},
      {"auto", {{"ALL_PROXY", "socks5://" + sp}}, kMicrosocksOut},
      {"auto", {{"ALL_PROXY", sp}, {"HTTPS_PROXY", tp}}, kMicrosocksOut},
      {"auto", {{"ALL_PROXY", sp}, {"NO_PROXY", "127.0.0.1"}}, "127.0.0.1"},
      {"", {{"HTTPS_PROXY", tp}, {"ALL_PROXY", sp}}, "127.0.0.1"},
  };
  // Side by side, each case in a child of its own asking for a path of its
  // own, so the stand-in's record of each request is told apart by its path.
  std::vector<std::unique_ptr<ChildRun>> children;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    children.push_back(std::make_unique<ChildRun>([&, i] {
      for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
      if (!NetSetup(c.setting, false, false).ok()) return std::string("setup failed");
      const std::string path = "/v2/ping/" + std::to_string(i);
      Request req;
      req.url = api_.url() + path;
      Result r = DefaultClient()->Do(req);
      if (!r.error.ok()) return Msg(r.error);
      for (const auto& seen : api_.Requests()) {
        if (seen.path == path) return seen.client;
      }
      return std::string("none");
    }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string got = children[i]->Result();
    std::string envText;
    for (const auto& [k, v] : c.env) envText += k + "=" + v + " ";
    EXPECT_EQ(got, c.want) << "proxy \"" << c.setting << "\" with " << envText;
  }
}

TEST(Texts, DurationsAndQuotes) {
  struct D {
    std::chrono::nanoseconds d;
    const char* want;
  } durations[] = {
      {0s, "0s"},          {30s, "30s"},          {22500ms, "22.5s"}, {90500ms, "1m30.5s"},
      {1500us, "1.5ms"},   {2us, "2µs"},          {100ns, "100ns"},   {3600s, "1h0m0s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : durations) EXPECT_EQ(FormatDuration(c.d), c.want);
  EXPECT_EQ(Quote("/v2/x?a=1"), "\"/v2/x?a=1\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01\xff" "é"), "\"a\\\"b\\\\c\\n\\x01\\xffé\"");
}

}  // namespace
}  // namespace zq::xnet
