// The parameter-store client against a local SSM endpoint (moto's server
// behind a proxy that recomputes every signature with botocore), and the
// credential, region and endpoint chain against loopback stand-ins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "config/ssm/chain.h"
#include "config/ssm/client.h"
#include "tests/netpeers/peers.h"
#include "tests/netpeers/standin.h"
#include "xnet/netsetup.h"

namespace zq::config::ssm {
namespace {

namespace fs = std::filesystem;
using tests::netpeers::ApiStandin;
using tests::netpeers::Process;

constexpr const char* kKey = "AKIDZQTEST0000000001";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYZQSECRET";
constexpr const char* kToken = "session-token/with+chars=";
constexpr const char* kRegion = "eu-west-3";
// ssm_standin.py's exit status when moto or botocore is not importable.
constexpr int kNoMotoStatus = 3;

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Clears every variable the chain reads, turns instance metadata off and points HOME at a
  // missing directory, so no file under ~/.aws can be found.
  ScopedEnv() {
    // Nothing of the machine's own AWS set-up may leak into a test.
    for (const char* n : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
                          "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE",
                          "AWS_SHARED_CREDENTIALS_FILE", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_SSM",
                          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                          "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_EC2_METADATA_SERVICE_ENDPOINT"}) {
      Unset(n);
    }
    Set("AWS_EC2_METADATA_DISABLED", "true");
    Set("HOME", "/nonexistent-zq-home");
  }
  // Puts back each variable that was touched, setting it again or unsetting it as it was before
  // its first change.
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  // Only the first save of a name is kept, so repeated Set calls still restore the value from
  // before the scope began.
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Returns "" when there is no answer, so a dead endpoint makes Checks throw when it parses the
// body.
std::string Get(const std::string& url) {
  xnet::Request req;
  req.url = url;
  auto r = xnet::DefaultClient()->Do(req);
  return r.response ? r.response->body : "";
}

// The moto-backed endpoint, started once for the suite.
class LocalSSM : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zq-ssm-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    nlohmann::json params = nlohmann::json::array();
    // Fifteen parameters under one prefix: more than one page of moto's.
    for (int i = 0; i < 14; ++i) {
      params.push_back({{"Name", "/zq/agent/opt-" + std::to_string(i)}, {"Value", std::to_string(i)}});
    }
    // Stored as a SecureString, so reading its plain value shows that decryption was requested.
    params.push_back({{"Name", "/zq/agent/api-token"}, {"Value", "TOKEN-4f1c9e"}, {"Type", "SecureString"}});
    params.push_back({{"Name", "/zq/agent/sub/deeper"}, {"Value", "not read"}});
    params.push_back({{"Name", "/zq/other/opt-1"}, {"Value", "from-other"}});
    params.push_back({{"Name", "/zq/other/log-level"}, {"Value", "6"}});
    std::ofstream(dir_ + "/params.json") << params.dump();
    proc_ = new Process();
    const std::string portFile = dir_ + "/port";
    proc_->Start({"python3", std::string(ZQ_SOURCE_DIR) + "/tests/ssm/ssm_standin.py", "--params",
                  dir_ + "/params.json", "--port-file", portFile, "--access-key", kKey, "--secret-key", kSecret,
                  "--session-token", kToken, "--region", kRegion},
                 dir_ + "/standin.log");
    for (int i = 0; i < 600 && !fs::exists(portFile) && proc_->Running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The stand-in itself tells when moto is missing (no separate probe:
    // importing moto takes seconds).
    if (!fs::exists(portFile) && !proc_->Running() && proc_->ExitStatus() == kNoMotoStatus) {
      skipReason_ = "moto and botocore are not importable by the python3 on PATH: the parameter-store tests "
                    "against a local SSM endpoint are skipped (install moto for that python3 to run them)";
      return;
    }
    std::ifstream in(portFile);
    in >> port_;
    // A port of 0 means the file was never written or held no number. The directory is then kept
    // for its log, because TearDownTestSuite removes it only when nothing failed.
    if (port_ == 0) failure_ = "the local SSM endpoint did not start; see " + dir_ + "/standin.log";
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (!dir_.empty() && failure_.empty()) fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    env_.Set("AWS_ACCESS_KEY_ID", kKey);
    env_.Set("AWS_SECRET_ACCESS_KEY", kSecret);
    env_.Set("AWS_SESSION_TOKEN", kToken);
    env_.Set("AWS_REGION", kRegion);
    env_.Set("AWS_ENDPOINT_URL_SSM", Url());
  }

  static std::string Url() { return "http://127.0.0.1:" + std::to_string(port_); }
  static nlohmann::json Checks() { return nlohmann::json::parse(Get(Url() + "/__checks")); }

  void PagesUnderOnePathWithCheckedSignatures();
  void ConfigReadsPrefixesInOrder();
  void WrongSecretIsRefusedByTheIndependentCheck();
  void ServiceErrorEndsParse();

  // Each test object owns its own ScopedEnv, so every variable changed through env_ is restored
  // when the test ends.
  ScopedEnv env_;
  static inline std::string skipReason_, failure_, dir_;
  static inline Process* proc_ = nullptr;
  static inline int port_ = 0;
};

void LocalSSM::PagesUnderOnePathWithCheckedSignatures() {
  const int before = Checks()["checked"];
  auto client = NewDefaultClient();
  ASSERT_TRUE(client.ok()) << client.status();
  std::map<std::string, std::string> got;
  std::string token;
  int calls = 0;
  // The cap of ten calls stops a token that never runs out from looping forever.
  do {
    auto page = (*client)->GetParametersByPath("/zq/agent/", token);
    ASSERT_TRUE(page.ok()) << page.status();
    for (const auto& p : page->parameters) got[p.name] = p.value.value_or("<absent>");
    token = page->nextToken;
    ++calls;
  } while (!token.empty() && calls < 10);
  EXPECT_GE(calls, 2);  // paged
  EXPECT_EQ(got.size(), 15u);
  EXPECT_EQ(got["/zq/agent/opt-13"], "13");
  EXPECT_EQ(got["/zq/agent/api-token"], "TOKEN-4f1c9e");  // decrypted
  EXPECT_EQ(got.count("/zq/agent/sub/deeper"), 0u);        // not recursive
  auto checks = Checks();
  EXPECT_EQ(checks["failed"], 0) << checks.dump();
  // Each page is one signed request, so the checked counter must grow by exactly the number of
  // calls.
  EXPECT_EQ(checks["checked"].get<int>() - before, calls);
}

// "/zq/agent" is given without its trailing slash, which ReadParameterStore adds. opt-1 exists
// under both prefixes, and log-level exists only under /zq/other, where its text "6" must land in
// an integer option.
void LocalSSM::ConfigReadsPrefixesInOrder() {
  Config cfg;
  cfg.Name = "zq-test";
  cfg.EnvPrefix = "ZQTEST";
  cfg.SetEnvironment({});
  cfg.Init();
  std::string opt1, opt13, token;
  int64_t logLevel = 4;
  cfg.Add(&opt1, "opt-1", "x");
  cfg.Add(&opt13, "opt-13", "x");
  cfg.Add(&token, "api-token", "x");
  cfg.Add(&logLevel, "log-level", "x");
  // Without the trailing "/" on the first prefix.
  ASSERT_TRUE(cfg.Parse({"-parameter-store-prefix=/zq/agent,/zq/other/"}).ok());
  EXPECT_EQ(opt1, "1");  // the first prefix wins over /zq/other/opt-1
  EXPECT_EQ(opt13, "13");
  EXPECT_EQ(token, "TOKEN-4f1c9e");
  EXPECT_EQ(logLevel, 6);
  // Options filled from the parameter store report "awsps" as their source.
  EXPECT_EQ(cfg.SourceOf("log-level"), "awsps");
  EXPECT_EQ(Checks()["failed"], 0);
}

void LocalSSM::WrongSecretIsRefusedByTheIndependentCheck() {
  const int failedBefore = Checks()["failed"];
  env_.Set("AWS_SECRET_ACCESS_KEY", std::string(kSecret) + "x");
  auto client = NewDefaultClient();
  ASSERT_TRUE(client.ok());
  auto page = (*client)->GetParametersByPath("/zq/agent/", "");
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.status().message(), "InvalidSignatureException: signature mismatch (status code 403)");
  EXPECT_EQ(Checks()["failed"].get<int>(), failedBefore + 1);
  // The error names no secret.
  EXPECT_EQ(std::string(page.status().message()).find(kSecret), std::string::npos);
}

void LocalSSM::ServiceErrorEndsParse() {
  // An unknown access key fails the first page, and Parse returns that error as it stands.
  env_.Set("AWS_ACCESS_KEY_ID", "AKIDUNKNOWN");
  Config cfg;
  cfg.EnvPrefix = "ZQTEST";
  cfg.SetEnvironment({});
  cfg.Init();
  auto err = cfg.Parse({"-parameter-store-prefix=/zq/agent"});
  EXPECT_EQ(err.message(), "InvalidSignatureException: unknown access key AKIDUNKNOWN (status code 403)");
}

// One endpoint start (moto is slow to start) for every scenario; each
// scenario restores the environment it changes.
TEST_F(LocalSSM, Scenarios) {
  {
    SCOPED_TRACE("pages under one path, every signature checked");
    PagesUnderOnePathWithCheckedSignatures();
  }
  {
    SCOPED_TRACE("the option set reads the prefixes in order");
    ConfigReadsPrefixesInOrder();
  }
  {
    SCOPED_TRACE("a wrong secret is refused by the independent check");
    WrongSecretIsRefusedByTheIndependentCheck();
    // The secret is restored here for the next scenario, because env_ resets only when the whole
    // test ends.
    env_.Set("AWS_SECRET_ACCESS_KEY", kSecret);
  }
  {
    SCOPED_TRACE("a service error ends the parse");
    ServiceErrorEndsParse();
    // The key is restored for any scenario that follows in the same test.
    env_.Set("AWS_ACCESS_KEY_ID", kKey);
  }
}

// Steps through four cases: the default profile of the shared file, then a named profile, then
// environment keys that win over both, then a missing profile with no key in the environment,
// which ends in the no-provider error.
TEST(SsmChain, CredentialsInOrder) {
  ScopedEnv env;
  char tmpl[] = "/tmp/zq-ssm-chain-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // The default profile has spaces around '=' and the ops profile has none, so both forms are
  // checked to trim to the same values.
  std::ofstream(dir + "/credentials") << "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n"
                                      << "[ops]\naws_access_key_id=OPSKEY\naws_secret_access_key=OPSSECRET\n"
                                      << "aws_session_token=OPSTOKEN\n";
  env.Set("AWS_SHARED_CREDENTIALS_FILE", dir + "/credentials");

  auto c = ResolveCredentials();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->provider, "shared-file");
  EXPECT_EQ(c->creds.accessKeyId, "FILEKEY");

  env.Set("AWS_PROFILE", "ops");
  c = ResolveCredentials();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->creds.accessKeyId, "OPSKEY");
  EXPECT_EQ(c->creds.sessionToken, "OPSTOKEN");

  env.Set("AWS_ACCESS_KEY_ID", "ENVKEY");
  env.Set("AWS_SECRET_ACCESS_KEY", "ENVSECRET");
  c = ResolveCredentials();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->provider, "env");
  EXPECT_EQ(c->creds.accessKeyId, "ENVKEY");

  // The secret stays set, but with no key ID the environment step is skipped. The missing profile
  // and disabled metadata then leave no provider.
  env.Unset("AWS_ACCESS_KEY_ID");
  env.Set("AWS_PROFILE", "missing");
  c = ResolveCredentials();
  EXPECT_EQ(c.status().message(), "NoCredentialProviders: no valid providers in chain");
  fs::remove_all(dir);
}

TEST(SsmChain, ContainerEndpoint) {
  ScopedEnv env;
  ApiStandin standin(/*tls=*/false);
  ASSERT_TRUE(standin.ok());
  standin.SetRules(R"([{"match": "/creds", "status": 200, "body":
      "{\"AccessKeyId\":\"CKEY\",\"SecretAccessKey\":\"CSECRET\",\"Token\":\"CTOKEN\",\"Expiration\":\"2099-01-01T00:00:00Z\"}"}])");
  env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", standin.url() + "/creds");
  env.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth");
  auto c = ResolveCredentials();
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->provider, "container");
  EXPECT_EQ(c->creds.sessionToken, "CTOKEN");
  ASSERT_TRUE(c->expires.has_value());
  auto reqs = standin.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "container-auth");

  // The authorization token is not sent in the clear to another host.
  env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds");
  c = ResolveCredentials();
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(standin.Requests().size(), 1u);
}

TEST(SsmChain, InstanceMetadataWithSessionToken) {
  ScopedEnv env;
  ApiStandin standin(/*tls=*/false);
  ASSERT_TRUE(standin.ok());
  standin.SetRules(R"([{"match": "/latest/api/token", "status": 200, "body": "IMDSTOKEN"},
      {"match": "/security-credentials/web-role", "status": 200, "body":
       "{\"Code\":\"Success\",\"AccessKeyId\":\"IKEY\",\"SecretAccessKey\":\"ISECRET\",\"Token\":\"ITOKEN\"}"},
      {"match": "/security-credentials/", "status": 200, "body": "web-role\n"}])");
  // Only this test turns instance metadata on. The endpoint ends in "/" to check that the slash is
  // stripped.
  env.Unset("AWS_EC2_METADATA_DISABLED");
  env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", standin.url() + "/");
  auto c = ResolveCredentials();
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->provider, "imds");
  EXPECT_EQ(c->creds.accessKeyId, "IKEY");
  auto reqs = standin.Requests();
  // The three requests are the token PUT, the role listing and the fetch of the role's
  // credentials.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[2].path, "/latest/meta-data/iam/security-credentials/web-role");
  EXPECT_EQ(reqs[2].Header("X-aws-ec2-metadata-token"), "IMDSTOKEN");
}

// Each setting must override the one set before it: the config file's default section, then the
// ops profile, then AWS_DEFAULT_REGION, then AWS_REGION. The endpoint overrides follow the same
// pattern.
TEST(SsmChain, RegionAndEndpoint) {
  ScopedEnv env;
  EXPECT_EQ(ResolveRegion().status().message(), "MissingRegion: could not find region configuration");
  // NewDefaultClient fails on the missing region before it looks for any credentials.
  EXPECT_EQ(NewDefaultClient().status().message(), "MissingRegion: could not find region configuration");
  char tmpl[] = "/tmp/zq-ssm-chain-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/config") << "[default]\nregion = us-east-2\n[profile ops]\nregion=ap-south-1\n";
  env.Set("AWS_CONFIG_FILE", dir + "/config");
  EXPECT_EQ(*ResolveRegion(), "us-east-2");
  env.Set("AWS_PROFILE", "ops");
  EXPECT_EQ(*ResolveRegion(), "ap-south-1");
  env.Set("AWS_DEFAULT_REGION", "eu-north-1");
  EXPECT_EQ(*ResolveRegion(), "eu-north-1");
  env.Set("AWS_REGION", "eu-west-1");
  EXPECT_EQ(*ResolveRegion(), "eu-west-1");

  EXPECT_EQ(ResolveEndpoint("eu-west-1"), "https://ssm.eu-west-1.amazonaws.com");
  EXPECT_EQ(ResolveEndpoint("cn-north-1"), "https://ssm.cn-north-1.amazonaws.com.cn");
  env.Set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
  EXPECT_EQ(ResolveEndpoint("eu-west-1"), "http://127.0.0.1:1");
  env.Set("AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:2");
  EXPECT_EQ(ResolveEndpoint("eu-west-1"), "http://127.0.0.1:2");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zq::config::ssm
