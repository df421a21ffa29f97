#include "agents/proto/pcap/pcap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/pcapwriter/pcap_writer.h"

namespace zq::agents::proto::pcap {
namespace {

namespace pw = tests::pcapwriter;

pw::Bytes segment(uint32_t seq, const std::string& payload) {
  pw::Tcp t;
  t.seq = seq;
  t.payload.assign(payload.begin(), payload.end());
  return pw::Ethernet(0x0800, pw::BuildIPv4({}, pw::BuildTcp(t)));
}

// Three good frames, one cut by the snapshot length, one ARP frame.
pw::PcapFile sampleFile() {
  pw::PcapFile f(1);
  f.Add(segment(1, "one"), 10, 1);
  const pw::Bytes cut = segment(2, "cut-off");
  f.AddRecord({11, 0, pw::Bytes(cut.begin(), cut.begin() + 40), uint32_t(cut.size())});
  f.Add(segment(3, "two"), 12, 0);
  f.Add(pw::Ethernet(0x0806, pw::Bytes(28, 0)), 13, 0);
  f.Add(segment(4, "three"), 14, 0);
  return f;
}

std::string tempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()))).string();
}

struct Seen {
  uint32_t seq;
  std::string payload;
};

std::vector<Seen> loopAll(Pcap& p, int stopAfter = 0) {
  std::vector<Seen> seen;
  p.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
    seen.push_back({pk.Seq, std::string(pk.Payload.begin(), pk.Payload.end())});
    return stopAfter > 0 && int(seen.size()) >= stopAfter;
  });
  return seen;
}

TEST(PcapOffline, ReadsByNameCountingRejects) {
  const std::string path = tempPath("zq-pcap-test.pcap");
  ASSERT_TRUE(sampleFile().WriteTo(path));
  auto r = Pcap::OpenOffline(path);
  ASSERT_TRUE(r.err.ok()) << r.err;
  Pcap& p = *r.pcap;
  EXPECT_EQ(p.FileName, path);
  EXPECT_EQ(p.datalinkType, 1);
  EXPECT_EQ(p.Datalink(), 1);
  EXPECT_EQ(p.Snaplen, 262144);
  const auto seen = loopAll(p);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].payload, "one");
  EXPECT_EQ(seen[1].payload, "two");
  EXPECT_EQ(seen[2].payload, "three");
  EXPECT_EQ(p.PacketCount(), 5u);
  EXPECT_EQ(p.ErrorCount(pkt::kDecodeShort), 1u);
  EXPECT_EQ(p.ErrorCount(pkt::kDecodeEth), 1u);
  EXPECT_EQ(p.ErrorCount(pkt::kDecodeOk), 0u);
  // Files have no kernel statistics: libpcap's own error comes back.
  EXPECT_FALSE(p.Getstats().ok());
  p.Close();
  p.Close();
  EXPECT_EQ(p.Datalink(), -1);
  std::filesystem::remove(path);
}

// The stream's buffer size changes how often the file is read, never what
// is read: a buffer smaller than one record, one that splits records at odd
// places, and one larger than the file all give the same frames, and the
// same as the file read in place.
TEST(PcapOffline, EveryReadBufferSizeGivesTheSameFrames) {
  const std::string path = tempPath("zq-pcap-buffer-test.pcap");
  struct ReadThroughStdio {
    ReadThroughStdio() { SetMappedFileRead(false); }
    ~ReadThroughStdio() { SetMappedFileRead(true); }
  };
  pw::PcapFile f(1);
  for (uint32_t i = 0; i < 200; ++i) f.Add(segment(i, std::string(1 + (i * 37) % 1400, char('a' + i % 26))), i, 0);
  ASSERT_TRUE(f.WriteTo(path));
  std::vector<Seen> want;
  {
    auto r = Pcap::OpenOffline(path);
    ASSERT_TRUE(r.err.ok()) << r.err;
    EXPECT_TRUE(r.pcap->ReadsMapped());
    want = loopAll(*r.pcap);
  }
  ASSERT_EQ(want.size(), 200u);
  const ReadThroughStdio stdio;
  for (const size_t size : {size_t(1), size_t(13), size_t(4096), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    SetFileReadBuffer(size);
    EXPECT_EQ(FileReadBuffer(), size);
    auto r = Pcap::OpenOffline(path);
    SetFileReadBuffer(0);
    ASSERT_TRUE(r.err.ok()) << r.err;
    EXPECT_FALSE(r.pcap->ReadsMapped());
    const auto seen = loopAll(*r.pcap);
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].seq, want[i].seq);
      EXPECT_EQ(seen[i].payload, want[i].payload);
    }
    EXPECT_TRUE(r.pcap->LoopError().ok()) << r.pcap->LoopError();
  }
  EXPECT_EQ(FileReadBuffer(), kFileReadBuffer);
  std::filesystem::remove(path);
}

// A read buffer starts on a page boundary whatever its size (malloc's own
// large blocks start 16 bytes into a page, which doubles the cost of the
// kernel's copy into them), and every byte of it is there to be written.
TEST(PcapOffline, ReadBuffersArePageAligned) {
  for (const size_t size : {size_t(1), size_t(4096), size_t(200000), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    FileBuffer b = NewFileBuffer(size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % 4096, 0u);
    std::memset(b.get(), 0x5a, size);
  }
}

TEST(PcapOffline, ReadsFromAPipeDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pw::Bytes bytes = sampleFile().Serialize();
  std::thread writer([&] {
    size_t off = 0;
    // Written in small pieces, as a helper process would stream it.
    while (off < bytes.size()) {
      const size_t n = std::min<size_t>(37, bytes.size() - off);
      if (write(fds[1], bytes.data() + off, n) != ssize_t(n)) break;
      off += n;
    }
    close(fds[1]);
  });
  auto r = Pcap::OpenOffline("", fds[0]);
  ASSERT_TRUE(r.err.ok()) << r.err;
  const auto seen = loopAll(*r.pcap);
  writer.join();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(r.pcap->FileName, "");
  r.pcap->Close();
  // The caller's descriptor is still open and still the caller's.
  EXPECT_EQ(close(fds[0]), 0);
}

TEST(PcapOffline, OpenFailuresCarryLibpcapText) {
  auto r = Pcap::OpenOffline("/nonexistent/zq.pcap");
  EXPECT_FALSE(r.err.ok());
  EXPECT_NE(r.err.message().find("/nonexistent/zq.pcap"), std::string::npos) << r.err;
  ASSERT_NE(r.pcap, nullptr);
  EXPECT_FALSE(r.pcap->Setfilter("tcp").ok());  // no handle: no crash

  const std::string path = tempPath("zq-pcap-garbage");
  {
    FILE* f = fopen(path.c_str(), "wb");
    fputs("this is not a capture file at all", f);
    fclose(f);
  }
  r = Pcap::OpenOffline(path);
  EXPECT_FALSE(r.err.ok());
  std::filesystem::remove(path);

  r = Pcap::OpenOffline("", -1);
  EXPECT_FALSE(r.err.ok());
}

TEST(PcapOffline, FiltersAreKeptInOrderAndFailuresLeaveThemAlone) {
  const std::string path = tempPath("zq-pcap-filter.pcap");
  ASSERT_TRUE(sampleFile().WriteTo(path));
  auto r = Pcap::OpenOffline(path);
  ASSERT_TRUE(r.err.ok());
  Pcap& p = *r.pcap;
  auto bad = p.Setfilter("tcp and port nonsense-port");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.status().message().empty());
  EXPECT_TRUE(p.Filters.empty());
  auto first = p.Setfilter("tcp");
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_GT(*first, 0u);
  auto second = p.Setfilter("tcp port 3306");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(p.Filters, (std::vector<std::string>{"tcp", "tcp port 3306"}));
  // The ARP frame is filtered out before decoding now.
  loopAll(p);
  EXPECT_EQ(p.PacketCount(), 4u);
  EXPECT_EQ(p.ErrorCount(pkt::kDecodeEth), 0u);
  std::filesystem::remove(path);
}

TEST(PcapOffline, CallbackAnsweringTrueStopsTheLoop) {
  // Enough frames that the break lands long before the end.
  pw::PcapFile f(1);
  for (uint32_t i = 0; i < 20000; ++i) f.Add(segment(i, "x"));
  const std::string path = tempPath("zq-pcap-stop.pcap");
  ASSERT_TRUE(f.WriteTo(path));
  auto r = Pcap::OpenOffline(path);
  ASSERT_TRUE(r.err.ok());
  const auto seen = loopAll(*r.pcap, 1);
  EXPECT_GE(seen.size(), 1u);
  EXPECT_LT(seen.size(), 20000u);
  std::filesystem::remove(path);
}

TEST(PcapLive, SettersOnACreatedHandle) {
  auto r = Pcap::Create("lo");
  ASSERT_TRUE(r.err.ok()) << r.err;
  Pcap& p = *r.pcap;
  EXPECT_EQ(p.Device, "lo");
  EXPECT_EQ(p.datalinkType, -1);
  auto st = p.SetBufferSize(-1);
  EXPECT_EQ(st.message(), "negative buffer size");
  EXPECT_TRUE(p.SetBufferSize(1 << 20).ok());
  EXPECT_TRUE(p.SetSnaplen(128).ok());
  EXPECT_EQ(p.Snaplen, 128);
  EXPECT_TRUE(p.SetPromisc(false).ok());
  EXPECT_TRUE(p.SetTimeout(50).ok());
  EXPECT_EQ(p.Timeout, 50);
}

}  // namespace
}  // namespace zq::agents::proto::pcap
