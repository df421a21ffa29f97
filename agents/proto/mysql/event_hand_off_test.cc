// A capture loop holds its decoders' query events back to hand them to the
// consumer in batches; one that waits for more input must send them first.
// Here the input is a capture stream (a pipe, as from the capture helper)
// that carries one statement and its answer and then stays open and quiet:
// the statement's event must reach the consumer while the loop waits, in
// every capture mode (in async mode the event is made on a worker thread,
// which must send it before it waits for more work).
#include <fcntl.h>
#include <pcap/pcap.h>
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
#include "tests/pcapwriter/pcap_writer.h"

namespace zq::agents::proto::mysql {
namespace {

namespace pw = tests::pcapwriter;

pw::Bytes Loopback(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, const pw::Bytes& payload) {
  pw::Tcp t;
  t.sport = sport;
  t.dport = dport;
  t.seq = seq;
  t.ack = ack;
  t.payload = payload;
  pw::IPv4 ip;
  ip.src = {127, 0, 0, 1};
  ip.dst = {127, 0, 0, 1};
  return pw::Null(AF_INET, pw::BuildIPv4(ip, pw::BuildTcp(t)));
}

bool WriteAll(int fd, const pw::Bytes& b) {
  size_t at = 0;
  while (at < b.size()) {
    const ssize_t n = ::write(fd, b.data() + at, b.size() - at);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

TEST(EventHandOff, AQuietCaptureStreamStillHandsOverItsLastStatement) {
  using tcp::sniffer::CapSyncMode;
  for (CapSyncMode mode : {CapSyncMode::kSync, CapSyncMode::kAsync, CapSyncMode::kAuto}) {
    SCOPED_TRACE(int(mode));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pw::Bytes query = testing::ComQuery("select 1");
    const pw::Bytes ok = testing::OkAnswer();
    pw::PcapFile f(DLT_NULL);
    f.Add(Loopback(51000, 3306, 1000, 5000, query), 1, 0);
    f.Add(Loopback(3306, 51000, 5000, 1000 + uint32_t(query.size()), ok), 1, 500);
    // Header and records in the pipe; the writing end stays open, so the
    // loop reads on and waits for more.
    ASSERT_TRUE(WriteAll(fds[1], f.Serialize()));

    auto events = query::NewQueryEventQueue();
    auto sn = tcp::sniffer::NewTcpDumpSniffer(
        "/dev/fd/" + std::to_string(fds[0]), "127.0.0.1:3306", {}, nullptr,
        MySQLHandlerFactory(std::make_shared<QueueSink>(events), DecoderContext::From({}), ""));
    ASSERT_TRUE(sn.ok()) << sn.status();
    (*sn)->syncMode = mode;
    std::thread loop([&] { EXPECT_TRUE((*sn)->Run(16).ok()); });

    // Bounded: the event comes while the loop waits on the quiet stream, or
    // the test fails after the bound instead of hanging.
    std::optional<query::QueryEventPtr> e = events->recv_for(std::chrono::seconds(20));
    ::close(fds[1]);  // the end of the stream ends the loop
    loop.join();
    ::close(fds[0]);
    ASSERT_TRUE(e) << "the statement's event was held while the capture waited for packets";
    EXPECT_EQ((*e)->Text(), "select 1");
    EXPECT_FALSE(events->try_recv()) << "one statement, one event";
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql
