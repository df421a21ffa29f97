// A live capture on loopback holds its decoders' query events back to hand
// them to the consumer in batches. A client that sends one statement, gets
// its answer and then keeps the connection open and quiet must still see
// that statement's event reach the consumer: the loop sends what it holds
// whenever libpcap returns (its buffer timeout), before it waits again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/one_statement.h"
#include "agents/proto/query/queue.h"
#include "agents/proto/tcp/sniffer/sniffer_factory.h"

namespace zq::agents::proto::mysql {
namespace {

bool WriteAll(int fd, const std::vector<uint8_t>& b) {
  return ::write(fd, b.data(), b.size()) == ssize_t(b.size());
}

bool ReadExactly(int fd, size_t n) {
  std::vector<uint8_t> buf(n);
  size_t at = 0;
  while (at < n) {
    const ssize_t r = ::read(fd, buf.data() + at, n - at);
    if (r <= 0) return false;
    at += size_t(r);
  }
  return true;
}

TEST(EventHandOffLive, ALiveCaptureHandsOverAStatementOnAConnectionThatStaysOpen) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  auto events = query::NewQueryEventQueue();
  tcp::sniffer::CaptureSettings s;
  s.bufferSize = 4 << 20;
  s.snapLen = 65535;
  s.timeoutMs = 0;  // raised to the platform minimum
  auto sn = tcp::sniffer::NewTcpConnectionSniffer(
      tcp::sniffer::DenormalizeBindings("127.0.0.1:" + std::to_string(port), false, true, "lo"), s, nullptr,
      MySQLHandlerFactory(std::make_shared<QueueSink>(events), DecoderContext::From({}), ""));
  ASSERT_TRUE(sn.ok()) << sn.status();
  std::thread loop([&] { EXPECT_TRUE((*sn)->Run(16).ok()); });

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  const std::vector<uint8_t> query = testing::ComQuery("select 1");
  ASSERT_TRUE(WriteAll(client, query));
  ASSERT_TRUE(ReadExactly(server, query.size()));
  ASSERT_TRUE(WriteAll(server, testing::OkAnswer()));
  ASSERT_TRUE(ReadExactly(client, testing::OkAnswer().size()));

  // Nothing more is sent and both ends stay open. Bounded: the event comes
  // while the loop waits, or the test fails after the bound.
  std::optional<query::QueryEventPtr> e = events->recv_for(std::chrono::seconds(20));
  (*sn)->group->BreakLoops();
  loop.join();
  ::close(client);
  ::close(server);
  ::close(listener);
  ASSERT_TRUE(e) << "the statement's event was held while the capture waited for packets";
  EXPECT_EQ((*e)->Text(), "select 1");
}

}  // namespace
}  // namespace zq::agents::proto::mysql
