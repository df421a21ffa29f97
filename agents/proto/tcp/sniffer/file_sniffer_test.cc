// File sniffers on the committed real MariaDB captures and on crafted ones.
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "agents/proto/tcp/sniffer/sniffer_factory.h"
#include "tests/pcapwriter/pcap_writer.h"
#include "tests/recording/recording_handler.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

namespace pw = tests::pcapwriter;
using tests::recording::RecordingHandler;

struct Outcome {
  std::map<int, int> events;  // code -> count
  size_t latencies = 0;
  size_t requests = 0;
  size_t responses = 0;
  std::vector<std::string> transcript;
};

Outcome Capture(const std::string& file, const std::string& binds, bool ipv6, uint8_t bits = 0) {
  Outcome o;
  auto transcript = std::make_shared<std::vector<std::string>>();
  auto latency = std::make_shared<SynLatencyQueue>(10000);
  CaptureSettings s;
  s.ipv6 = ipv6;
  s.subsamplingBits = bits;
  SnifferOrError sn = NewTcpDumpSniffer(file, binds, s, latency, [transcript] {
    auto h = std::make_unique<RecordingHandler>(transcript);
    h->policy = [](bool, TcpReader&) { return DecoderResponse::kConsumed; };
    return h;
  });
  EXPECT_TRUE(sn.ok()) << sn.status();
  if (!sn.ok()) return o;
  auto events = std::make_shared<ConnectionEventQueue>(10000);
  (*sn)->ConnectionEvent = events;
  EXPECT_EQ((*sn)->device, "ZQtestDEV");
  EXPECT_TRUE((*sn)->Run(1000).ok());
  while (auto e = events->try_recv()) o.events[int(*e)]++;
  while (latency->try_recv()) o.latencies++;
  for (const auto& l : *transcript) {
    o.requests += l.rfind("OnRequest", 0) == 0;
    o.responses += l.rfind("OnResponse", 0) == 0;
  }
  o.transcript = *transcript;
  return o;
}

TEST(FileSniffer, RealCaptures) {
  struct Case {
    const char* name;
    int connections;  // opened by SYN, closed by FIN or RST
  } cases[] = {
      {"plain", 1},        {"admin", 4},   {"any_sll", 1},   {"bigresult", 1},
      {"compressed", 1},   {"multi", 1},   {"pymysql", 1},   {"shutdown", 2},
      {"sysbench", 1},     {"tls", 1},     {"local_infile", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Capture(std::string("tests/fixtures/mysql/") + c.name + ".pcap", "127.0.0.1:3306", false);
    EXPECT_EQ(o.events[1], c.connections);
    // A client that goes on sending after the server's FIN is picked up
    // again mid-stream (event 2) and closed once more.
    EXPECT_EQ(o.events[4] + o.events[5], o.events[1] + o.events[2]);
    EXPECT_EQ(o.latencies, size_t(c.connections)) << "one greeting per connection";
    EXPECT_GT(o.requests, 0u);
    EXPECT_GT(o.responses, 0u);
  }
}

TEST(FileSniffer, WrongBindingSeesNothingAndUnspecifiedSeesAll) {
  Outcome none = Capture("tests/fixtures/mysql/plain.pcap", "127.0.0.1:3307", false);
  EXPECT_TRUE(none.events.empty());
  Outcome all = Capture("tests/fixtures/mysql/plain.pcap", "[::]:3306", true);
  EXPECT_EQ(all.events[1], 1);
}

TEST(FileSniffer, SubsamplingKeepsOnlyMatchingClientPorts) {
  // admin.pcap holds four connections; 8 bits keep only a client port whose
  // low byte is 0, which none of them has.
  Outcome o = Capture("tests/fixtures/mysql/admin.pcap", "127.0.0.1:3306", false, 8);
  EXPECT_TRUE(o.events.empty());
}

TEST(FileSniffer, CraftedIPv6CookedCapture) {
  pw::PcapFile f(113);
  auto seg = [](bool toServer, uint16_t flags, uint32_t seq, uint32_t ack, std::string data) {
    pw::Tcp t;
    t.sport = toServer ? 40000 : 3306;
    t.dport = toServer ? 3306 : 40000;
    t.flags = flags;
    t.seq = seq;
    t.ack = ack;
    t.payload.assign(data.begin(), data.end());
    pw::IPv6 ip;
    ip.src = pw::V6(toServer ? "::1" : "::1");
    ip.dst = pw::V6("::1");
    return pw::Sll(0x86DD, pw::BuildIPv6(ip, pw::BuildTcp(t)));
  };
  f.Add(seg(true, 0x002, 100, 0, ""), 1, 0);
  f.Add(seg(false, 0x012, 500, 101, ""), 1, 10);
  f.Add(seg(true, 0x010, 101, 501, ""), 1, 20);
  f.Add(seg(false, 0x018, 501, 101, "hello"), 1, 500);
  f.Add(seg(true, 0x018, 101, 506, "query"), 1, 600);
  f.Add(seg(false, 0x018, 506, 106, "rows"), 1, 700);
  f.Add(seg(true, 0x011, 106, 510, ""), 1, 800);
  std::string path = std::filesystem::temp_directory_path() / ("zq-v6-" + std::to_string(::getpid()) + ".pcap");
  ASSERT_TRUE(f.WriteTo(path));
  Outcome o = Capture(path, "[::1]:3306", true);
  EXPECT_EQ(o.events[1], 1);
  EXPECT_EQ(o.events[4], 1);
  EXPECT_EQ(o.latencies, 1u);
  EXPECT_EQ(o.requests, 1u);
  EXPECT_EQ(o.responses, 2u);
  // With IPv6 off the bind is skipped and the device has none: no filter.
  CaptureSettings s;
  SnifferOrError off = NewTcpDumpSniffer(path, "[::1]:3306", s, nullptr, nullptr);
  EXPECT_FALSE(off.ok());
  EXPECT_NE(std::string(off.status().message()).find("composeBPF error: ZQtestDEV()"), std::string::npos)
      << off.status();
  std::filesystem::remove(path);
}

TEST(FileSniffer, MissingFile) {
  CaptureSettings s;
  SnifferOrError sn = NewTcpDumpSniffer("/nonexistent.pcap", "127.0.0.1:3306", s, nullptr, nullptr);
  ASSERT_FALSE(sn.ok());
  EXPECT_EQ(std::string(sn.status().message()).rfind("OpenOffline(/nonexistent.pcap,nil) failed: ", 0), 0u)
      << sn.status();
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer
