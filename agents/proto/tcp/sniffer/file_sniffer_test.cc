// File sniffers on the committed real MariaDB captures and on crafted ones.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "agents/proto/pcap/pcap.h"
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

Outcome Capture(const std::string& file, const std::string& binds, bool ipv6, uint8_t bits = 0,
                int64_t maxConn = 1000) {
  Outcome o;
  auto transcript = std::make_shared<std::vector<std::string>>();
  auto latency = std::make_shared<SynLatencyQueue>(10000);
  CaptureSettings s;
  s.ipv6 = ipv6;
  s.subsamplingBits = bits;
  SnifferOrError sn = NewTcpDumpSniffer(file, binds, s, latency, [transcript] {
    auto h = std::make_unique<RecordingHandler>(transcript);
    h->policy = [](bool, stream::TcpReader&) { return stream::DecoderResponse::kConsumed; };
    return h;
  });
  EXPECT_TRUE(sn.ok()) << sn.status();
  if (!sn.ok()) return o;
  auto events = std::make_shared<ConnectionEventQueue>(10000);
  (*sn)->ConnectionEvent = events;
  EXPECT_EQ((*sn)->device, "ZQtestDEV");
  EXPECT_TRUE((*sn)->Run(maxConn).ok());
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
    Outcome o = Capture(std::string(ZQ_SOURCE_DIR "/tests/fixtures/mysql/") + c.name + ".pcap", "127.0.0.1:3306", false);
    EXPECT_EQ(o.events[1], c.connections);
    // A client that goes on sending after the server's FIN is picked up
    // again mid-stream (event 2) and closed once more.
    EXPECT_EQ(o.events[4] + o.events[5], o.events[1] + o.events[2]);
    EXPECT_EQ(o.latencies, size_t(c.connections)) << "one greeting per connection";
    EXPECT_GT(o.requests, 0u);
    EXPECT_GT(o.responses, 0u);
  }
}

// The connection table grows with the connections seen, so the largest
// max-conn accepted costs no more than a small one.
TEST(FileSniffer, LargestMaxConnIsServed) {
  Outcome small = Capture(ZQ_SOURCE_DIR "/tests/fixtures/mysql/admin.pcap", "127.0.0.1:3306", false, 0, 1000);
  Outcome large = Capture(ZQ_SOURCE_DIR "/tests/fixtures/mysql/admin.pcap", "127.0.0.1:3306", false, 0, 4294967295);
  EXPECT_EQ(large.events, small.events);
  EXPECT_EQ(large.transcript, small.transcript);
  EXPECT_EQ(large.events[1], 4);
}

TEST(FileSniffer, WrongBindingSeesNothingAndUnspecifiedSeesAll) {
  Outcome none = Capture(ZQ_SOURCE_DIR "/tests/fixtures/mysql/plain.pcap", "127.0.0.1:3307", false);
  EXPECT_TRUE(none.events.empty());
  Outcome all = Capture(ZQ_SOURCE_DIR "/tests/fixtures/mysql/plain.pcap", "[::]:3306", true);
  EXPECT_EQ(all.events[1], 1);
}

TEST(FileSniffer, SubsamplingKeepsOnlyMatchingClientPorts) {
  // admin.pcap holds four connections; 8 bits keep only a client port whose
  // low byte is 0, which none of them has.
  Outcome o = Capture(ZQ_SOURCE_DIR "/tests/fixtures/mysql/admin.pcap", "127.0.0.1:3306", false, 8);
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

TEST(FileSniffer, UnsupportedLinkTypeIsAnError) {
  struct Case {
    uint32_t link;
    std::string named;
  } cases[] = {
      {276, "LINUX_SLL2 (276)"},  // what tcpdump -i any writes today
      {101, "RAW (12)"},  // the file's LINKTYPE_RAW is libpcap's DLT_RAW
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    pw::PcapFile f(c.link);
    pw::Tcp t;
    f.Add(pw::BuildIPv4(pw::IPv4{}, pw::BuildTcp(t)));
    const std::string path =
        std::filesystem::temp_directory_path() / ("zq-link-" + std::to_string(::getpid()) + ".pcap");
    ASSERT_TRUE(f.WriteTo(path));
    SnifferOrError sn = NewTcpDumpSniffer(path, "127.0.0.1:3306", CaptureSettings{}, nullptr, nullptr);
    std::filesystem::remove(path);
    ASSERT_FALSE(sn.ok());
    const std::string msg(sn.status().message());
    EXPECT_NE(msg.find("has link type " + c.named), std::string::npos) << msg;
    EXPECT_NE(msg.find("supported link types: NULL (0), EN10MB (1), LINUX_SLL (113)"), std::string::npos) << msg;
    // And how to record a file that is read.
    EXPECT_NE(msg.find("record with \"tcpdump -y LINUX_SLL -i any\", or on one interface"), std::string::npos)
        << msg;
  }
}

// A file libpcap cannot read to its end ends the capture with its error
// (the packets before the fault are still dispatched), the same error
// whether the file is read in place or through libpcap.
TEST(FileSniffer, FileBrokenPartWayIsAnError) {
  pw::PcapFile f(1);
  for (uint32_t i = 0; i < 3; ++i) {
    pw::Tcp t;
    t.seq = 1000 + i;
    t.payload = {'q'};
    f.Add(pw::Ethernet(0x0800, pw::BuildIPv4(pw::IPv4{}, pw::BuildTcp(t))), 1, i);
  }
  const pw::Bytes whole = f.Serialize();
  const size_t second = 24 + (whole.size() - 24) / 3;  // start of the second record
  pw::Bytes cut(whole.begin(), whole.end() - 5);         // the last record cut short
  pw::Bytes huge = whole;
  for (int k = 0; k < 4; ++k) huge[second + 8 + k] = 0xFF;  // caplen 0xFFFFFFFF
  struct Case {
    const char* name;
    pw::Bytes bytes;
    bool fails;
  } cases[] = {{"whole", whole, false}, {"cut mid-record", cut, true}, {"caplen 0xFFFFFFFF", huge, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        std::filesystem::temp_directory_path() / ("zq-broken-" + std::to_string(::getpid()) + ".pcap");
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(c.bytes.data(), 1, c.bytes.size(), out), c.bytes.size());
    std::fclose(out);
    std::string messages[2];
    for (const bool mapped : {false, true}) {
      SCOPED_TRACE(mapped ? "in place" : "libpcap");
      pcap::SetMappedFileRead(mapped);
      SnifferOrError sn = NewTcpDumpSniffer(path, "127.0.0.1:3306", CaptureSettings{}, nullptr, nullptr);
      pcap::SetMappedFileRead(true);
      ASSERT_TRUE(sn.ok()) << sn.status();
      const absl::Status st = (*sn)->Run(100);
      EXPECT_EQ(st.ok(), !c.fails) << st;
      if (c.fails) {
        EXPECT_EQ(std::string(st.message()).rfind("capture on ZQtestDEV failed: ", 0), 0u) << st;
      }
      messages[mapped] = std::string(st.message());
    }
    EXPECT_EQ(messages[1], messages[0]);
    std::filesystem::remove(path);
  }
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
