/*
 * Sets up loopback network peers for tests and reads back what they recorded. GetTestCA creates a
 * CA and a localhost server certificate with the openssl command-line tool in a directory under
 * the build tree; a file lock orders test processes, and a function static caches the result.
 * ApiStandin starts a Python script and talks to it through files in its own TempDir: it reads the
 * port the script bound, writes rules for it, and reads the request log it writes. Tinyproxy and
 * Microsocks run the real proxy binaries on FreePort ports, and each object's Process stops its
 * peer when the object is destroyed.
 */
#include "tests/netpeers/standin.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "absl/strings/escaping.h"

namespace zq::tests::netpeers {
namespace {

// The command's output is discarded, and the call is true only when system returns 0.
bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A missing or unreadable file reads as "", which the port-file loop treats as not yet written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes at the end of its block, flushing it before rename. The rename swaps the file
// in one step, so a reader polling the path sees old or complete new content.
void WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

const TestCA& GetTestCA() {
  // Made once per build tree and shared by the test processes (each test
  // runs in its own), under a file lock; renewed when a day old.
  static TestCA ca = [] {
    const std::string d = std::string(ZQ_BINARY_DIR) + "/test-ca";
    std::filesystem::create_directories(d);
    TestCA c{d + "/ca.pem", d + "/server.pem", d + "/server.key"};
    // The exclusive lock makes concurrent test processes wait, and a process that gets it after
    // another has made the certificate finds it fresh and skips regeneration.
    int lock = open((d + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    flock(lock, LOCK_EX);
    std::error_code ec;
    auto made = std::filesystem::last_write_time(c.certFile, ec);
    // Fresh means the certificate exists and was modified less than 24 h ago; made 23 h ago it is
    // reused, at 25 h it is remade. A missing file sets ec, so it counts as stale. Certificates
    // last 2 days, so one that is reused has at least a day left.
    bool fresh = !ec && std::filesystem::file_time_type::clock::now() - made < std::chrono::hours(24);
    if (!fresh) {
      const std::string ecKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
      Run("openssl req -x509 " + ecKey + " -keyout " + d + "/ca.key -out " + c.caFile +
          " -days 2 -subj /CN=zq-test-ca");
      WriteFile(d + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
      Run("openssl req " + ecKey + " -keyout " + c.keyFile + " -out " + d + "/server.csr -subj /CN=localhost");
      Run("openssl x509 -req -in " + d + "/server.csr -CA " + c.caFile + " -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 -out " + d + "/server.pem.tmp -extfile " + d + "/ext.cnf");
      // The server certificate is written to a temporary name and renamed last, so certFile, the
      // freshness marker, appears only once the CA, key and certificate all exist.
      std::rename((d + "/server.pem.tmp").c_str(), c.certFile.c_str());
    }
    flock(lock, LOCK_UN);
    close(lock);
    return c;
  }();
  return ca;
}

std::string Recorded::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Only the first match is returned for repeated header names.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

ApiStandin::ApiStandin(bool tls) : tls_(tls) {
  // The stand-in binds a free port itself and tells it: a port picked here
  // and bound there later could be taken in between by another test.
  const std::string portFile = dir_.path() + "/port";
  std::vector<std::string> argv = {ZQ_PYTHON, "-S",
                                   std::string(ZQ_SOURCE_DIR) + "/tests/netpeers/api_standin.py",
                                   "--port-file",
                                   portFile,
                                   "--log",
                                   dir_.path() + "/requests.jsonl",
                                   "--rules",
                                   dir_.path() + "/rules.json"};
  if (tls) {
    const TestCA& ca = GetTestCA();
    argv.insert(argv.end(), {"--cert", ca.certFile, "--key", ca.keyFile});
  }
  // A failed start leaves ok_ false and port_ 0.
  if (!proc_.Start(argv, dir_.path() + "/server.log")) return;
  // This polls about 30 s in 20 ms steps and stops early if the script exits. Text that atoi reads
  // as 0 leaves ok_ false.
  for (int i = 0; i < 1500 && proc_.Running(); ++i) {
    const std::string text = ReadFile(portFile);
    if (!text.empty()) {
      port_ = std::atoi(text.c_str());
      ok_ = port_ > 0;
      return;
    }
    usleep(20'000);
  }
}

std::string ApiStandin::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ApiStandin::SetRules(const std::string& json) { WriteFile(dir_.path() + "/rules.json", json); }

std::vector<Recorded> ApiStandin::Requests() const {
  std::vector<Recorded> out;
  std::istringstream in(ReadFile(dir_.path() + "/requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions lets a malformed line, such as one the script is still writing,
    // be skipped instead of ending the whole read.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    Recorded r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.client = j.value("client", "");
    r.port = j.value("port", 0);
    r.rawLen = j.value("raw_len", 0);
    // Each header is expected as a two-element [name, value] array.
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    absl::Base64Unescape(j.value("body_b64", ""), &r.body);
    out.push_back(std::move(r));
  }
  return out;
}

void ApiStandin::ClearRequests() { WriteFile(dir_.path() + "/requests.jsonl", ""); }

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) {
  // Unlike ApiStandin, the port is chosen here because tinyproxy takes it from its config file.
  port_ = FreePort();
  std::string conf = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nBind " + kTinyproxyOut +
                     "\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\nLogLevel Connect\n"
                     "LogFile \"" + dir_.path() + "/tinyproxy.log\"\n";
  // A BasicAuth line is added only for a non-empty user, so the default proxy needs no
  // credentials.
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  // No ConnectPort line: CONNECT may reach any port (the stand-in's is random).
  WriteFile(dir_.path() + "/tinyproxy.conf", conf);
  // ok_ needs both a successful start and a listening port. Passing &proc_ makes a proxy that
  // exits, for example on a bad config, fail at once.
  ok_ = proc_.Start({"tinyproxy", "-d", "-c", dir_.path() + "/tinyproxy.conf"}, dir_.path() + "/stdout.log") &&
        WaitListening(port_, &proc_);
}

std::string Tinyproxy::log() const { return ReadFile(dir_.path() + "/tinyproxy.log"); }

Microsocks::Microsocks(const std::string& user, const std::string& password) {
  port_ = FreePort();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-b",
                                   kMicrosocksOut};
  // Credentials are passed only when user is non-empty; with no TempDir, output goes to /dev/null.
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  ok_ = proc_.Start(argv) && WaitListening(port_, &proc_);
}

}  // namespace zq::tests::netpeers
