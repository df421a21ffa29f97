// Loopback stand-ins for the network tests: a test CA with a server
// certificate (made with the openssl command at test time), the web API
// stand-in (tests/netpeers/api_standin.py) with its request record, and the
// real proxies tinyproxy (HTTP CONNECT) and microsocks (SOCKS5), each bound
// for its outgoing side to its own loopback address so the stand-in can
// tell who connected.
//
// Contract: every peer is started on a free loopback port and stopped (by
// its pid) when its object is destroyed; a failed start leaves ok() false.
#pragma once

#include <string>
#include <vector>

#include "tests/netpeers/peers.h"

namespace zq::tests::netpeers {

// Outgoing addresses of the proxies, as the stand-in records them.
inline constexpr const char* kTinyproxyOut = "127.0.0.6";
inline constexpr const char* kMicrosocksOut = "127.0.0.5";

struct TestCA {
  std::string caFile;    // PEM of the CA
  std::string certFile;  // server certificate for localhost, 127.0.0.1, ::1
  std::string keyFile;
};

// Made once per process in a temporary directory.
const TestCA& GetTestCA();

struct Recorded {
  std::string method;
  std::string path;
  std::string client;
  int port = 0;  // client's port: equal ports show a reused connection
  std::vector<std::pair<std::string, std::string>> headers;
  size_t rawLen = 0;
  std::string body;  // gunzipped when it was sent gzipped

  std::string Header(const std::string& name) const;  // case-insensitive, "" if absent
};

class ApiStandin {
 public:
  explicit ApiStandin(bool tls = true);
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http)
  std::string url() const;
  // JSON list of rules, see api_standin.py.
  void SetRules(const std::string& json);
  std::vector<Recorded> Requests() const;
  void ClearRequests();

 private:
  TempDir dir_;
  Process proc_;
  bool tls_;
  int port_ = 0;
  bool ok_ = false;
};

class Tinyproxy {
 public:
  // With user non-empty the proxy asks for Basic credentials.
  explicit Tinyproxy(const std::string& user = "", const std::string& password = "");
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string log() const;

 private:
  TempDir dir_;
  Process proc_;
  int port_ = 0;
  bool ok_ = false;
};

class Microsocks {
 public:
  explicit Microsocks(const std::string& user = "", const std::string& password = "");
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  Process proc_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace zq::tests::netpeers
