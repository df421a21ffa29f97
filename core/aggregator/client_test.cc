#include "core/aggregator/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/aggregator/testing.h"
#include "core/sync/event.h"
#include "process/fault.h"

namespace zq::core::aggregator {
namespace {

using testing::ReadAll;
using testing::UnixPeer;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A UDP socket on a loopback address and an ephemeral port.
struct UdpPeer {
  int fd = -1;
  std::string addr;
  explicit UdpPeer(int family) {
    fd = ::socket(family, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      len = sizeof a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    addr = (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
  }
  ~UdpPeer() { ::close(fd); }
  // One datagram, or "<none>" after a second.
  std::string Recv() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "<none>";
    char buf[70000];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return std::string(buf, n < 0 ? 0 : n);
  }
};

TEST(NewClientTest, ChoosesTheKind) {
  UdpPeer udp(AF_INET);
  struct Case {
    std::string network, address;
    bool packet;
    std::string addr;
  } cases[] = {
      {"auto", udp.addr, true, udp.addr},
      {"udp", udp.addr, true, udp.addr},
      {"udp4", udp.addr, true, udp.addr},
      {"auto", "/nonexistent/sock", false, "/nonexistent/sock"},
      {"unix", "relative.sock", false, "relative.sock"},
      {"auto", "STA_test_dummy", true, "dummy"},
      {"whatever", "STA_test_dummy", true, "dummy"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.network, c.address);
    ASSERT_TRUE(client.ok()) << c.network << " " << c.address << ": " << client.status();
    EXPECT_EQ((*client)->IsPacketOriented(), c.packet) << c.address;
    EXPECT_EQ((*client)->Addr(), c.addr) << c.address;
  }
}

TEST(NewClientTest, UnsupportedNetworkIsAFault) {
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no fault";
  } catch (const process::Fault& f) {
    EXPECT_EQ(f.text(), "unsupported network type: tcp");
  }
}

TEST(NewClientTest, BadAddressesFail) {
  for (std::string address : {"127.0.0.1", "no-port:", "::1:80", "[::1:80", "127.0.0.1:99999",
                              "host.invalid:8034"}) {
    EXPECT_FALSE(NewClient("auto", address).ok()) << address;
  }
  EXPECT_FALSE(NewClient("udp4", "[::1]:8034").ok());
  EXPECT_FALSE(NewClient("udp6", "127.0.0.1:8034").ok());
}

TEST(DummyClientTest, CollectsLines) {
  DummyBuffer() = "left over";
  auto client = NewClient("auto", "STA_test_dummy");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(DummyBuffer(), "");
  EXPECT_EQ((*client)->Write(Bytes("a 1 c")).n, 5);
  (*client)->Write(Bytes("b 2 c\n"));
  (*client)->Write(Bytes(""));
  EXPECT_EQ(DummyBuffer(), "a 1 c\nb 2 c\n");
  EXPECT_TRUE((*client)->Close().ok());
}

TEST(UdpClientTest, SendsOneDatagramToIPv4AndIPv6) {
  for (int family : {AF_INET, AF_INET6}) {
    UdpPeer peer(family);
    ASSERT_FALSE(peer.addr.empty());
    for (std::string network : {"udp", family == AF_INET ? "udp4" : "udp6"}) {
      auto client = NewClient(network, peer.addr);
      ASSERT_TRUE(client.ok()) << client.status();
      EXPECT_EQ((*client)->Addr(), peer.addr);
      WriteResult r = (*client)->Write(Bytes("7 x 1 c"));
      EXPECT_TRUE(r.err.ok()) << r.err;
      EXPECT_EQ(r.n, 7);
      EXPECT_EQ(peer.Recv(), "7 x 1 c") << network << " " << peer.addr;
      // The probe of the address choice: an empty datagram.
      r = (*client)->Write({});
      EXPECT_TRUE(r.err.ok());
      EXPECT_EQ(peer.Recv(), "");
      EXPECT_TRUE((*client)->Close().ok());
      EXPECT_FALSE((*client)->Write(Bytes("x")).err.ok());
    }
  }
}

TEST(UdpClientTest, HostNameIsLookedUp) {
  UdpPeer peer(AF_INET);
  std::string port = peer.addr.substr(peer.addr.rfind(':'));
  auto client = NewClient("auto", "localhost" + port);
  ASSERT_TRUE(client.ok()) << client.status();
  EXPECT_EQ((*client)->Addr(), peer.addr);
  (*client)->Write(Bytes("hi"));
  EXPECT_EQ(peer.Recv(), "hi");
}

TEST(UnixClientTest, ZeroLengthWriteOnlyConnects) {
  UnixPeer peer;
  auto client = UnixClient(peer.path.string());
  WriteResult r = client->Write({});
  EXPECT_TRUE(r.err.ok()) << r.err;
  EXPECT_EQ(r.n, 0);
  int conn = peer.Accept();
  ASSERT_GE(conn, 0);
  r = client->Write(Bytes("frame"));
  EXPECT_EQ(r.n, 5);
  EXPECT_EQ(ReadAll(conn, 5), "frame");
  ::close(conn);
}

TEST(UnixClientTest, MissingSocketCannotConnect) {
  for (std::string path : std::vector<std::string>{"/nonexistent/dir/sock", "", std::string(200, 'p')}) {
    auto client = UnixClient(path);
    WriteResult r = client->Write({});
    EXPECT_EQ(r.err.message(), "UnixClient.Write: cannot connect") << path;
    EXPECT_EQ(r.n, 0);
  }
}

TEST(UnixClientTest, ClosedClient) {
  UnixPeer peer;
  auto client = UnixClient(peer.path.string());
  EXPECT_EQ(client->Addr(), peer.path.string());
  EXPECT_TRUE(client->Close().ok());
  EXPECT_EQ(client->Addr(), "<nil>");
  WriteResult r = client->Write(Bytes("x"));
  EXPECT_EQ(r.err.message(), "UnixClient.Write: closed");
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(client->Close().ok());
}

// A peer that went away: the write fails (no SIGPIPE), the connection is
// dropped, and once a listener is back the next write connects again.
TEST(UnixClientTest, ReconnectsAfterABrokenStream) {
  UnixPeer peer;
  auto client = UnixClient(peer.path.string());
  ASSERT_EQ(client->Write(Bytes("one")).n, 3);
  int conn = peer.Accept();
  EXPECT_EQ(ReadAll(conn, 3), "one");
  ::close(conn);
  peer.Stop();

  WriteResult r = client->Write(Bytes("two"));
  EXPECT_FALSE(r.err.ok());
  client->Reset();
  r = client->Write(Bytes("three"));
  EXPECT_EQ(r.err.message(), "UnixClient.Write: cannot connect");

  peer.Listen();
  r = client->Write(Bytes("four"));
  EXPECT_TRUE(r.err.ok()) << r.err;
  conn = peer.Accept();
  EXPECT_EQ(ReadAll(conn, 4), "four");
  ::close(conn);
}

// Runs body on a thread of its own. When it has not returned after 20 s
// (a write or connect blocked for good), runs unstick so that it returns,
// and answers false: the test fails instead of hanging.
bool FinishesInTime(const std::function<void()>& body, const std::function<void()>& unstick) {
  sync::Event done;
  std::thread t([&] {
    body();
    done.Fire();
  });
  const bool inTime = done.WaitFor(std::chrono::seconds(20));
  if (!inTime) unstick();
  t.join();
  return inTime;
}

// A 1000-byte piece of the stream, numbered so the peer can tell which
// arrived.
std::string Piece(int i) {
  std::string s = std::to_string(i);
  s.insert(0, 8 - s.size(), '0');
  return s + std::string(992, 'x');
}

// An aggregator that accepts and never reads: once the socket is full a
// write waits a moment and is dropped whole, later ones are dropped at once,
// and the connection stays (one socket buffer, not one per reconnect). What
// went out is an intact stream, and once the peer reads again writes go
// through on the same connection.
TEST(UnixClientTest, AggregatorNotReadingCostsABoundedWait) {
  UnixPeer peer;
  auto client = UnixClient(peer.path.string());
  int conn = -1;
  std::vector<WriteResult> results;
  ASSERT_TRUE(FinishesInTime(
      [&] {
        if (!client->Write({}).err.ok()) return;
        conn = peer.Accept();
        for (int i = 0; i < 4000; ++i) {  // far beyond any socket buffer
          std::string p = Piece(i);
          results.push_back(client->Write(Bytes(p)));
        }
      },
      [&] {
        // No new connection, and the stuck one fails.
        ::close(std::exchange(peer.fd, -1));
        ::shutdown(conn, SHUT_RDWR);
      }))
      << "a write waited on the aggregator for good";
  ASSERT_GE(conn, 0);
  ASSERT_EQ(results.size(), 4000u);
  std::string sent;
  size_t dropped = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const WriteResult& r = results[i];
    if (r.err.ok()) {
      ASSERT_EQ(r.n, 1000) << i;
      sent += Piece(static_cast<int>(i));
      continue;
    }
    ++dropped;
    EXPECT_EQ(r.n, 0) << i;
    EXPECT_EQ(r.err.message(), "write unix " + peer.path.string() + ": aggregator not reading, 1000 bytes dropped")
        << i;
  }
  EXPECT_GT(sent.size(), 0u);
  EXPECT_GT(dropped, 0u);
  client->Reset();  // what the senders do after a failed write: the stream stays
  EXPECT_EQ(peer.Accept(), -1) << "the client connected again";
  EXPECT_EQ(ReadAll(conn, sent.size()), sent);

  const std::string after = Piece(4000);
  WriteResult r = client->Write(Bytes(after));
  EXPECT_TRUE(r.err.ok()) << r.err;
  EXPECT_EQ(ReadAll(conn, after.size()), after);
  ::close(conn);
}

// A listener that has stopped accepting and whose queue is full: the
// connect fails at once rather than waiting for room.
TEST(UnixClientTest, FullListenQueueFailsTheConnect) {
  UnixPeer peer;
  peer.Stop();
  ASSERT_TRUE(peer.Listen(0));
  const int filler = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, peer.path.c_str());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto client = UnixClient(peer.path.string());
  WriteResult r;
  ASSERT_TRUE(FinishesInTime([&] { r = client->Write(Bytes("frame")); },
                             [&] { ::close(std::exchange(peer.fd, -1)); }))
      << "the connect waited for room in the listen queue";
  EXPECT_EQ(r.err.message(), "UnixClient.Write: cannot connect");
  EXPECT_EQ(r.n, 0);
  ::close(filler);
}

TEST(AggregatorErrorsTest, SocketTypeNotSupported) {
  EXPECT_TRUE(IsSocketTypeNotSupported(SocketTypeNotSupported()));
  EXPECT_EQ(SocketTypeNotSupported().message(), "socket type not supported by OS");
  EXPECT_FALSE(IsSocketTypeNotSupported(absl::OkStatus()));
  EXPECT_FALSE(IsSocketTypeNotSupported(absl::UnavailableError("UnixClient.Write: cannot connect")));
}

}  // namespace
}  // namespace zq::core::aggregator
