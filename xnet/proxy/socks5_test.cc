/*
 * Tests the Socks5 dialer three ways. FakeSocks, an in-process server that replays scripted
 * replies and records each client message, checks error texts and exact request bytes. Bad
 * destinations and networks are checked directly. Real proxy processes, one with a password,
 * forward to an Echo server. Script steps are 0 greeting, 1 authentication and 2 connect.
 */
#include "xnet/proxy/socks5.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <vector>

#include "absl/strings/str_cat.h"
#include "tests/netpeers/peers.h"

namespace zq::xnet::proxy {
namespace {

using namespace std::chrono_literals;
using tests::netpeers::FreePort;
using tests::netpeers::Process;
using tests::netpeers::ReadN;
using tests::netpeers::ScriptedServer;
using tests::netpeers::WaitListening;
using tests::netpeers::WriteAllFd;

// A SOCKS5 server that answers each step with scripted bytes and records
// what the client sent. An empty answer closes the connection; "stall" waits
// without answering until the client gives up.
struct Script {
  Script(std::string g = std::string("\x05\x00", 2), std::string a = "",
         std::string c = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10), std::string af = "")
      : greeting(std::move(g)), auth(std::move(a)), connect(std::move(c)), after(std::move(af)) {}
  std::string greeting;
  std::string auth;
  std::string connect;
  std::string after;  // bytes of the destination stream
  int closeAt = -1;   // close right after answering this step (0..2)
};

Script Closing(int step, Script s) {
  s.closeAt = step;
  return s;
}

class FakeSocks {
 public:
  explicit FakeSocks(Script s)
      : script_(std::move(s)), server_([this](int fd) { Serve(fd); }) {}

  std::string addr() const { return server_.addr(); }
  // The mutex guards seen_, which Serve writes from the server's callback.
  std::string Recorded(int step) {
    std::lock_guard l(mu_);
    return seen_[step];
  }

 private:
  bool Answer(int fd, int step, const std::string& bytes) {
    // Returning false ends Serve; a closeAt step still writes its bytes first.
    if (bytes.empty()) return false;
    if (bytes == "stall") {
      ReadN(fd, 1);  // returns when the client closes or after 5 s
      return false;
    }
    return WriteAllFd(fd, bytes) && step != script_.closeAt;
  }
  void Record(int step, const std::string& b) {
    std::lock_guard l(mu_);
    seen_[step] = b;
  }
  void Serve(int fd) {
    std::string g = ReadN(fd, 2);
    // The greeting is VER NMETHODS, then NMETHODS method bytes; a short read records whatever
    // arrived.
    if (g.size() == 2) g += ReadN(fd, static_cast<uint8_t>(g[1]));
    Record(0, g);
    if (!Answer(fd, 0, script_.greeting)) return;
    // The auth exchange is read only when the scripted greeting selects method 2, whatever the
    // client offered.
    if (script_.greeting.size() == 2 && script_.greeting[1] == 2) {
      std::string a = ReadN(fd, 2);
      // After VER ULEN, ULEN + 1 bytes take the name and PLEN, and a.back() is then PLEN for the
      // password.
      if (a.size() == 2) a += ReadN(fd, static_cast<uint8_t>(a[1]) + 1);
      if (a.size() >= 3) a += ReadN(fd, static_cast<uint8_t>(a.back()));
      Record(1, a);
      if (!Answer(fd, 1, script_.auth)) return;
    }
    std::string c = ReadN(fd, 4);
    if (c.size() == 4) {
      // The address length follows ATYP: 4 bytes for IPv4, 16 for IPv6, and a length byte plus the
      // name for a domain; 2 port bytes follow.
      if (c[3] == 1) c += ReadN(fd, 4);
      if (c[3] == 4) c += ReadN(fd, 16);
      if (c[3] == 3) {
        std::string len = ReadN(fd, 1);
        c += len + (len.empty() ? "" : ReadN(fd, static_cast<uint8_t>(len[0])));
      }
      c += ReadN(fd, 2);
    }
    Record(2, c);
    if (!Answer(fd, 2, script_.connect)) return;
    // Destination bytes follow the connect reply. The server then waits for one byte or a close,
    // so the client can still read them.
    if (!script_.after.empty()) WriteAllFd(fd, script_.after);
    ReadN(fd, 1);
  }

  Script script_;
  std::mutex mu_;
  std::string seen_[3];
  ScriptedServer server_;
};

// Builds bytes from ints, so zeros and values above 127 can be written inline.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Dials through a Socks5 at proxy, with the direct dialer as forward, network "tcp" and a deadline
// budget from now.
absl::StatusOr<Conn> DialVia(const std::string& proxy, std::string_view target, std::string user = "",
                             std::string pass = "", std::chrono::milliseconds budget = 5000ms) {
  Socks5 d(std::move(user), std::move(pass), proxy, Direct());
  return d.Dial("tcp", target, Clock::now() + budget);
}

// Each case uses a 500 ms budget, so the "stall" case ends in "i/o timeout". An empty answer
// closes before any byte (EOF); a partial answer followed by a close gives "unexpected EOF".
TEST(Socks5, ErrorTextsForBadReplies) {
  const std::string ok = B({5, 0});
  struct Case {
    const char* name;
    Script script;
    const char* user;
    const char* want;  // after "proxy: ", with A for the proxy address
  } cases[] = {
      {"closed", {""}, "", "failed to read greeting from SOCKS5 proxy at A: EOF"},
      {"half greeting", Closing(0, {B({5})}), "", "failed to read greeting from SOCKS5 proxy at A: unexpected EOF"},
      {"version 4", {B({4, 0})}, "", "SOCKS5 proxy at A has unexpected version 4"},
      {"needs auth", {B({5, 255})}, "", "SOCKS5 proxy at A requires authentication"},
      {"rejected", {B({5, 2}), B({1, 1})}, "u", "SOCKS5 proxy at A rejected username/password"},
      {"auth closed", {B({5, 2}), ""}, "u", "failed to read authentication reply from SOCKS5 proxy at A: EOF"},
      {"connect closed", {ok, "", ""}, "", "failed to read connect reply from SOCKS5 proxy at A: EOF"},
      {"short head", Closing(2, {ok, "", B({5, 0, 0})}), "", "failed to read connect reply from SOCKS5 proxy at A: unexpected EOF"},
      {"bad type", {ok, "", B({5, 0, 0, 7})}, "", "got unknown address type 7 from SOCKS5 proxy at A"},
      {"no name length", Closing(2, {ok, "", B({5, 0, 0, 3})}), "", "failed to read domain length from SOCKS5 proxy at A: EOF"},
      {"short address", Closing(2, {ok, "", B({5, 0, 0, 1, 127, 0})}), "",
       "failed to read address from SOCKS5 proxy at A: unexpected EOF"},
      {"short v6 address", Closing(2, {ok, "", B({5, 0, 0, 4, 0, 0, 0, 0})}), "",
       "failed to read address from SOCKS5 proxy at A: unexpected EOF"},
      {"no port", Closing(2, {ok, "", B({5, 0, 0, 1, 127, 0, 0, 1})}), "", "failed to read port from SOCKS5 proxy at A: EOF"},
      {"stalled", {"stall"}, "", "failed to read greeting from SOCKS5 proxy at A: i/o timeout"},
  };
  // Indexes 9 and 10 lie past ReplyText's table and so read "unknown error"; index 0 is unused.
  const char* codes[] = {"",
                         "general failure",
                         "connection forbidden",
                         "network unreachable",
                         "host unreachable",
                         "connection refused",
                         "TTL expired",
                         "command not supported",
                         "address type not supported",
                         "unknown error",
                         "unknown error"};
  for (const auto& c : cases) {
    FakeSocks srv(c.script);
    auto r = DialVia(srv.addr(), "db.example:3306", c.user, "p", 500ms);
    std::string want = std::string("proxy: ") + c.want;
    // The placeholder " A" is replaced with the fake server's real address.
    want.replace(want.find(" A"), 2, absl::StrCat(" ", srv.addr()));
    EXPECT_EQ(std::string(r.status().message()), want) << c.name;
  }
  for (int code = 1; code <= 10; ++code) {
    // The connect reply's second byte is the failure code under test.
    FakeSocks srv(Script{ok, "", B({5, code, 0, 1, 0, 0, 0, 0, 0, 0})});
    auto r = DialVia(srv.addr(), "db.example:3306");
    EXPECT_EQ(std::string(r.status().message()), "proxy: SOCKS5 proxy at " + srv.addr() + " failed to connect: " + codes[code]);
  }
}

// Cases cover IPv4, IPv4-mapped IPv6, IPv6 and a name with credentials; 3306 appears as 0c ea and
// 80 as 00 50.
TEST(Socks5, WireFormOfGreetingAuthAndConnect) {
  struct Case {
    const char* target;
    std::string user;
    std::string greeting;
    std::string auth;
    std::string connect;
  } cases[] = {
      {"10.0.0.1:3306", "", B({5, 1, 0}), "", B({5, 1, 0, 1, 10, 0, 0, 1, 0x0c, 0xea})},
      {"[::ffff:10.0.0.1]:3306", "", B({5, 1, 0}), "", B({5, 1, 0, 1, 10, 0, 0, 1, 0x0c, 0xea})},
      {"[2001:db8::1]:443", "", B({5, 1, 0}), "",
       B({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb})},
      {"db.example:80", "u", B({5, 2, 0, 2}), B({1, 1, 'u', 1, 'p'}), B({5, 1, 0, 3, 10}) + "db.example" + B({0, 80})},
      // A user name of 300 bytes is not offered: method 0 only.
      {"db.example:80", std::string(300, 'x'), B({5, 1, 0}), "", B({5, 1, 0, 3, 10}) + "db.example" + B({0, 80})},
  };
  for (const auto& c : cases) {
    bool auth = !c.auth.empty();
    // The bound address comes back as a name, which must be skipped exactly.
    Script s{auth ? B({5, 2}) : B({5, 0}), B({1, 0}), B({5, 0, 0, 3, 4}) + "abcd" + B({0, 80}), "hello"};
    FakeSocks srv(s);
    auto conn = DialVia(srv.addr(), c.target, c.user, "p");
    ASSERT_TRUE(conn.ok()) << c.target << ": " << conn.status();
    char buf[5];
    ASSERT_TRUE(conn->ReadFull(buf, 5, Clock::now() + 5s).ok());
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(srv.Recorded(0), c.greeting) << c.target;
    // A greeting without method 2 leaves the auth step unrecorded, so an empty string is expected.
    EXPECT_EQ(srv.Recorded(1), c.auth) << c.target;
    EXPECT_EQ(srv.Recorded(2), c.connect) << c.target;
  }
}

// Destination errors come from Handshake after the proxy is reached, before any byte is sent; the
// network check fails before any dial.
TEST(Socks5, DestinationAndNetworkErrors) {
  FakeSocks srv(Script{});
  struct Case {
    std::string target;
    std::string want;
  };
  // 256 bytes is one more than the name's length byte can hold.
  const std::string longHost(256, 'n');
  const std::vector<Case> cases = {
      {"db.example", "address db.example: missing port in address"},
      {"db.example:x", "proxy: failed to parse port number: x"},
      {"db.example:0", "proxy: port number out of range: 0"},
      {"db.example:65536", "proxy: port number out of range: 65536"},
      {longHost + ":1", "proxy: destination hostname too long: " + longHost},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(DialVia(srv.addr(), c.target).status().message()), c.want);
  Socks5 d("", "", srv.addr(), Direct());
  EXPECT_EQ(std::string(d.Dial("udp", "db:1", Clock::now() + 1s).status().message()),
            "proxy: no support for SOCKS5 proxy connections of type udp");
  // The test expects nothing to listen on this port. Dialing the proxy itself fails, so DialTCP's
  // text comes back without a "proxy: " prefix.
  int closed = FreePort();
  auto r = DialVia("127.0.0.1:" + std::to_string(closed), "db:1");
  EXPECT_EQ(std::string(r.status().message()), "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
}

// An echo server behind the real proxy: what goes in comes back.
class Echo {
 public:
  // Reads five bytes and writes them back, enough for one ExpectEcho round.
  Echo()
      : server_([](int fd) {
          std::string b = ReadN(fd, 5);
          WriteAllFd(fd, b);
        }) {}
  std::string addr() const { return server_.addr(); }

 private:
  ScriptedServer server_;
};

void ExpectEcho(absl::StatusOr<Conn>& conn) {
  ASSERT_TRUE(conn.ok()) << conn.status();
  // A round trip of "hello" shows the connection carries the destination's stream.
  ASSERT_TRUE(conn->WriteAll("hello", 5, Clock::now() + 5s).ok());
  char buf[5];
  ASSERT_TRUE(conn->ReadFull(buf, 5, Clock::now() + 5s).ok());
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST(Socks5, RealProxyWithoutAndWithPassword) {
  Echo echo;
  int open = FreePort(), authed = FreePort();
  Process plain, withAuth;
  // Two proxies on free ports; the second demands the user "agent" with password "pa ss".
  ASSERT_TRUE(plain.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open)}));
  ASSERT_TRUE(withAuth.Start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(authed), "-u", "agent", "-P", "pa ss"}));
  // Both must be listening before any dial, or the connects would be refused.
  ASSERT_TRUE(WaitListening(open, &plain));
  ASSERT_TRUE(WaitListening(authed, &withAuth));
  std::string openAddr = "127.0.0.1:" + std::to_string(open), authAddr = "127.0.0.1:" + std::to_string(authed);

  auto c1 = DialVia(openAddr, echo.addr());
  ExpectEcho(c1);
  auto c2 = DialVia(authAddr, echo.addr(), "agent", "pa ss");
  ExpectEcho(c2);
  EXPECT_EQ(std::string(DialVia(authAddr, echo.addr(), "agent", "wrong").status().message()),
            "proxy: SOCKS5 proxy at " + authAddr + " rejected username/password");
  // With no user only method 0 is offered, which the password proxy is expected to refuse with
  // 255.
  EXPECT_EQ(std::string(DialVia(authAddr, echo.addr()).status().message()),
            "proxy: SOCKS5 proxy at " + authAddr + " requires authentication");
  // The proxy cannot reach a closed port.
  EXPECT_EQ(std::string(DialVia(openAddr, "127.0.0.1:" + std::to_string(FreePort())).status().message()),
            "proxy: SOCKS5 proxy at " + openAddr + " failed to connect: connection refused");
}

}  // namespace
}  // namespace zq::xnet::proxy
