// The in-place read of classic capture files against libpcap's own read of
// the same files: a table of crafted files (both byte orders, micro- and
// nanosecond time stamps, odd lengths, damaged and cut records), each read
// both ways, must give the same records, the same end and the same error
// text. Files the in-place read must leave to libpcap are in the table too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/proto/pcap/buffered_records.h"
#include "agents/proto/pcap/mapped_records.h"
#include "agents/proto/pcap/pcap.h"
#include "tests/pcapwriter/pcap_writer.h"

namespace zq::agents::proto::pcap {
namespace {

namespace pw = tests::pcapwriter;
using Bytes = std::vector<uint8_t>;

// A classic file written field by field, in either byte order.
struct Crafted {
  bool bigEndian = false;
  uint32_t magic = 0xa1b2c3d4;
  uint16_t major = 2, minor = 4;
  uint32_t snaplen = 262144;
  uint32_t link = 1;
  Bytes b;

  void put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
  }
  void put16(uint16_t v) {
    b.push_back(uint8_t(bigEndian ? v >> 8 : v));
    b.push_back(uint8_t(bigEndian ? v : v >> 8));
  }
  Crafted& header() {
    put32(magic);
    put16(major);
    put16(minor);
    put32(0);
    put32(0);
    put32(snaplen);
    put32(link);
    return *this;
  }
  // A record whose header says `caplen` and which carries `carried` bytes
  // (the caplen when -1).
  Crafted& record(uint32_t sec, uint32_t frac, uint32_t caplen, uint32_t len, long carried = -1) {
    put32(sec);
    put32(frac);
    put32(caplen);
    put32(len);
    const size_t n = carried < 0 ? caplen : size_t(carried);
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(i * 7 + caplen));
    return *this;
  }
  Crafted& frame(const Bytes& f, uint32_t sec = 1, uint32_t frac = 0) {
    record(sec, frac, uint32_t(f.size()), uint32_t(f.size()), 0);
    b.insert(b.end(), f.begin(), f.end());
    return *this;
  }
  Crafted& raw(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

Crafted le() { return Crafted{}; }
Crafted be() {
  Crafted c;
  c.bigEndian = true;
  return c;
}
Crafted nanos(Crafted c) {
  c.magic = 0xa1b23c4d;
  return c;
}

pw::Bytes segment(uint32_t seq, size_t payload) {
  pw::Tcp t;
  t.seq = seq;
  t.dport = 3306;
  t.payload.assign(payload, 'q');
  return pw::Ethernet(0x0800, pw::BuildIPv4({}, pw::BuildTcp(t)));
}

// Many frames of varied sizes, so that records straddle every window end.
Crafted manyFrames(Crafted c) {
  c.header();
  for (uint32_t i = 0; i < 300; ++i) c.frame(segment(i, (i * 131) % 3000), 1000 + i, i * 3331);
  return c;
}

std::string tempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("zq-mapped-" + name + "-" + std::to_string(getpid()))).string();
}

void writeFile(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!b.empty()) {
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// Appends n bytes at data to the file, as a writer beside the reader does.
void appendFile(const std::string& path, const uint8_t* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(data, 1, n, f), n);
  ASSERT_EQ(std::fclose(f), 0);
}

// What a reader gave: every record's header and bytes, then how it ended.
struct Reading {
  std::vector<std::string> records;
  std::string end;  // "end" or the error text
  bool operator==(const Reading&) const = default;
};

std::string describe(const pcap_pkthdr& h, const uint8_t* data) {
  return std::to_string(h.ts.tv_sec) + "." + std::to_string(h.ts.tv_usec) + " " + std::to_string(h.caplen) + "/" +
         std::to_string(h.len) + " " + std::string(reinterpret_cast<const char*>(data), h.caplen);
}

Reading readWithLibpcap(const std::string& path, std::string* openError) {
  Reading r;
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    *openError = err;
    return r;
  }
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  int st;
  while ((st = pcap_next_ex(p, &h, &data)) == 1) r.records.push_back(describe(*h, data));
  r.end = st == PCAP_ERROR_BREAK ? "end" : pcap_geterr(p);
  pcap_close(p);
  return r;
}

// Every record of a walk in place (mapped or buffered), then its end.
template <class Walk>
Reading readWalk(Walk& m) {
  Reading r;
  RecordView rec;
  std::string error;
  for (;;) {
    const RecordStep st = m.Next(&rec, &error);
    if (st == RecordStep::kRecord) {
      r.records.push_back(describe(rec.header, rec.data));
      continue;
    }
    r.end = st == RecordStep::kEnd ? "end" : error;
    return r;
  }
}

struct Case {
  const char* name;
  Bytes file;
  bool mapped;  // read in place, or left to libpcap
};

std::vector<Case> cases() {
  const Bytes trailer7 = {1, 2, 3, 4, 5, 6, 7};
  auto snap = [](Crafted c, uint32_t s) {
    c.snaplen = s;
    return c;
  };
  auto link = [](Crafted c, uint32_t l) {
    c.link = l;
    return c;
  };
  auto version = [](Crafted c, uint16_t minor) {
    c.minor = minor;
    return c;
  };
  return {
      {"little_endian_micro", manyFrames(le()).b, true},
      {"big_endian_micro", manyFrames(be()).b, true},
      {"little_endian_nano", manyFrames(nanos(le())).b, true},
      {"big_endian_nano", manyFrames(nanos(be())).b, true},
      {"header_only", le().header().b, true},
      {"empty_frames", le().header().record(1, 2, 0, 0).record(3, 4, 0, 60).b, true},
      // Signed seconds and fractions are widened as signed; nanoseconds
      // scale down to microseconds, truncating.
      {"odd_times_micro", le().header().record(0xFFFFFFFF, 0x80000000, 4, 4).record(7, 1999999, 4, 4).b, true},
      {"odd_times_micro_other_order", be().header().record(0xFFFFFFFF, 0x80000000, 4, 4).record(7, 1999999, 4, 4).b,
       true},
      {"odd_times_nano_host_order", nanos(le()).header().record(0x80000000, 0xFFFFFC17, 4, 4).b, true},
      {"odd_times_nano", nanos(be()).header().record(0x80000000, 0xFFFFFC17, 4, 4).record(7, 999999999, 4, 4).b,
       true},
      {"caplen_above_len", le().header().record(1, 0, 100, 60).b, true},
      {"cut_record_header", le().header().record(1, 0, 40, 40).raw(trailer7).b, true},
      {"cut_record_data", le().header().record(1, 0, 40, 40).record(2, 0, 1000, 1000, 999).b, true},
      {"cut_first_header", le().header().raw({9}).b, true},
      {"caplen_above_maximum", le().header().record(1, 0, 10, 10).record(2, 0, 262145, 262145, 0).b, true},
      {"caplen_huge", be().header().record(2, 0, 0xFFFFFFF0, 10, 0).b, true},
      // Above the file's snapshot length but sane: cut to it, the rest
      // skipped; cut inside the kept part or inside the skipped part.
      {"caplen_above_snaplen", snap(le(), 100).header().record(1, 0, 300, 300).record(2, 0, 50, 50).b, true},
      {"cut_inside_snaplen", snap(le(), 100).header().record(1, 0, 300, 300, 60).b, true},
      {"cut_after_snaplen", snap(be(), 100).header().record(1, 0, 300, 300, 200).b, true},
      {"snaplen_zero", snap(le(), 0).header().record(1, 0, 5000, 5000).b, true},
      {"snaplen_huge", snap(be(), 0xFFFFFFFF).header().record(1, 0, 5000, 5000).b, true},
      {"largest_record", le().header().record(1, 0, 262144, 262144).record(2, 0, 3, 3).b, true},
      {"null_link", link(be(), 0).header().record(1, 0, 44, 44).b, true},
      {"cooked_link", link(le(), 113).header().record(1, 0, 60, 44).b, true},
      // Left to libpcap.
      {"cooked_other_byte_order", link(be(), 113).header().record(1, 0, 60, 44).b, false},
      {"unknown_link", link(le(), 228).header().record(1, 0, 40, 40).b, false},
      {"link_with_fcs_bits", link(le(), 0x04000001).header().record(1, 0, 40, 40).b, false},
      {"version_2_3", version(le(), 3).header().record(1, 0, 80, 40).b, false},
  };
}

TEST(MappedRead, CraftedFilesReadAsLibpcapReadsThem) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath(c.name);
    writeFile(path, c.file);
    std::string openError;
    const Reading want = readWithLibpcap(path, &openError);
    ASSERT_EQ(openError, "");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A window of one page moves on at nearly every record and maps big
    // records whole past its size; the default one holds these files.
    for (const size_t window : {size_t(1), kMappedWindow}) {
      SCOPED_TRACE(window);
      auto m = MappedRecords::Open(fd, window);
      ASSERT_EQ(m != nullptr, c.mapped);
      if (m == nullptr) continue;
      const Reading got = readWalk(*m);
      EXPECT_EQ(got.end, want.end);
      ASSERT_EQ(got.records.size(), want.records.size());
      for (size_t i = 0; i < got.records.size(); ++i) ASSERT_EQ(got.records[i], want.records[i]) << "record " << i;
    }
    close(fd);
    std::filesystem::remove(path);
  }
}

// Through the binding: the same frames reach the loop's callback, with the
// same counts and the same loop error, read in place or by libpcap; a
// filter answers alike; files that are not classic captures, and files
// too short to be one, fail to open with the same text either way.
struct Seen {
  uint32_t seq;
  size_t payload;
  int64_t nanos;
  bool operator==(const Seen&) const = default;
};

struct LoopRun {
  std::string openError;
  bool mapped = false;
  std::vector<Seen> seen;
  uint32_t captured = 0, rejected = 0;
  std::string loopError;
};

LoopRun runLoop(const std::string& path, bool mapped, const std::string& filter, int count = 0) {
  SetMappedFileRead(mapped);
  auto r = Pcap::OpenOffline(path);
  SetMappedFileRead(true);
  LoopRun out;
  if (!r.err.ok()) {
    out.openError = std::string(r.err.message());
    return out;
  }
  Pcap& p = *r.pcap;
  out.mapped = p.ReadsMapped();
  if (!filter.empty()) {
    EXPECT_TRUE(p.Setfilter(filter).ok());
  }
  p.LoopWithCallbackAllocless(count, [&](pkt::TcpPacket& pk) {
    out.seen.push_back({pk.Seq, pk.Payload.size(), pk.Timestamp.time_since_epoch().count()});
    return false;
  });
  out.captured = p.PacketCount();
  for (uint8_t c = 1; c < pkt::kDecodeResultCount; ++c) out.rejected += p.ErrorCount(c);
  out.loopError = std::string(p.LoopError().message());
  return out;
}

TEST(MappedRead, BindingGivesTheSameFramesCountsAndErrors) {
  struct BindingCase {
    const char* name;
    Bytes file;
    const char* filter;
    int count;
    bool mapped;
  };
  Crafted mixed = be().header();
  for (uint32_t i = 0; i < 50; ++i) {
    pw::Tcp t;
    t.seq = i;
    t.dport = i % 3 == 0 ? 3306 : 80;
    t.payload.assign(i * 5, 'x');
    mixed.frame(pw::Ethernet(0x0800, pw::BuildIPv4({}, pw::BuildTcp(t))), i, i * 1000);
    if (i % 7 == 0) mixed.frame(pw::Ethernet(0x0806, pw::Bytes(28, 0)), i, 0);
  }
  Crafted cut = mixed;
  cut.record(99, 0, 500, 500, 120);
  const std::vector<BindingCase> table = {
      {"no_filter", mixed.b, "", 0, true},
      {"filtered", mixed.b, "tcp port 3306", 0, true},
      {"count_of_filtered", mixed.b, "tcp port 3306", 5, true},
      {"count", mixed.b, "", 7, true},
      {"cut_last_record", cut.b, "tcp", 0, true},
      {"nanoseconds", manyFrames(nanos(le())).b, "", 0, true},
      {"zero_length_file", {}, "", 0, false},
      {"shorter_than_header", [] {
         Bytes b = le().header().b;
         b.resize(20);
         return b;
       }(),
       "", 0, false},
      {"pcapng", {0x0a, 0x0d, 0x0d, 0x0a, 0x1c, 0, 0, 0, 0x4d, 0x3c, 0x2b, 0x1a}, "", 0, false},
      {"unknown_link", [] {
         Crafted c = le();
         c.link = 228;
         return c.header().record(1, 0, 40, 40).b;
       }(),
       "", 0, false},
  };
  for (const BindingCase& c : table) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath(std::string("loop-") + c.name);
    writeFile(path, c.file);
    const LoopRun want = runLoop(path, false, c.filter, c.count);
    const LoopRun got = runLoop(path, true, c.filter, c.count);
    EXPECT_FALSE(want.mapped);
    EXPECT_EQ(got.mapped, c.mapped);
    EXPECT_EQ(got.openError, want.openError);
    EXPECT_EQ(got.seen, want.seen);
    EXPECT_EQ(got.captured, want.captured);
    EXPECT_EQ(got.rejected, want.rejected);
    EXPECT_EQ(got.loopError, want.loopError);
    std::filesystem::remove(path);
  }
}

// Every capture bundled with the tree is read in place, and gives what
// libpcap's read of it gives.
TEST(MappedRead, BundledCapturesAreReadInPlaceAlike) {
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ZQ_SOURCE_DIR "/tests/fixtures")) {
    if (e.path().extension() != ".pcap") continue;
    SCOPED_TRACE(e.path().string());
    ++files;
    const LoopRun want = runLoop(e.path(), false, "tcp");
    const LoopRun got = runLoop(e.path(), true, "tcp");
    EXPECT_TRUE(got.mapped);
    EXPECT_GT(got.seen.size(), 0u);
    EXPECT_EQ(got.seen, want.seen);
    EXPECT_EQ(got.captured, want.captured);
    EXPECT_EQ(got.rejected, want.rejected);
    EXPECT_EQ(got.loopError, want.loopError);
  }
  EXPECT_GT(files, 30u);
}

// A file that grows while it is read is followed to its new end, as
// libpcap's stdio read follows it; a record cut at the old end is read
// whole once the rest is there.
TEST(MappedRead, FollowsAFileThatGrows) {
  const std::string path = tempPath("grow");
  Crafted c = manyFrames(le());
  const size_t firstPart = c.b.size() - 1000;
  writeFile(path, Bytes(c.b.begin(), c.b.begin() + long(firstPart)));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto m = MappedRecords::Open(fd, 1);
  ASSERT_NE(m, nullptr);
  RecordView rec;
  std::string error;
  size_t records = 0;
  while (m->Next(&rec, &error) == RecordStep::kRecord && ++records < 250) {
  }
  ASSERT_EQ(records, 250u);
  ASSERT_NO_FATAL_FAILURE(appendFile(path, c.b.data() + firstPart, c.b.size() - firstPart));
  const Reading rest = readWalk(*m);
  EXPECT_EQ(rest.end, "end");
  EXPECT_EQ(records + rest.records.size(), 300u);
  close(fd);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zq::agents::proto::pcap

namespace zq::agents::proto::pcap {
namespace {

void expectSameReading(const Reading& got, const Reading& want) {
  EXPECT_EQ(got.end, want.end);
  ASSERT_EQ(got.records.size(), want.records.size());
  for (size_t i = 0; i < got.records.size(); ++i) ASSERT_EQ(got.records[i], want.records[i]) << "record " << i;
}

// Every crafted file, read through a buffer of one page (refilled at
// nearly every record, grown for the big ones) and of the default size.
TEST(BufferedRead, CraftedFilesReadAsLibpcapReadsThem) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath(std::string("buffered-") + c.name);
    writeFile(path, c.file);
    std::string openError;
    const Reading want = readWithLibpcap(path, &openError);
    ASSERT_EQ(openError, "");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const size_t buffer : {size_t(1), kRecordBuffer}) {
      SCOPED_TRACE(buffer);
      auto m = BufferedRecords::Open(fd, buffer);
      ASSERT_EQ(m != nullptr, c.mapped);
      if (m == nullptr) continue;
      expectSameReading(readWalk(*m), want);
    }
    close(fd);
    std::filesystem::remove(path);
  }
}

// Records around the buffer's end: a record whose header or data is cut
// by the end of the bytes read moves to the buffer's front and is read
// whole; one larger than the buffer grows it once, to hold that record at
// its offset within a page, and a file of small records never grows it. The first read fills a
// one-page buffer from the file header's end to the page's end, so the
// filler record puts the second record's start `before` bytes ahead of it.
TEST(BufferedRead, RecordsAcrossTheBuffersEnd) {
  constexpr size_t kPage = kFileBufferPage;
  struct Edge {
    const char* name;
    size_t before;   // where the second record starts: this many bytes before the first read's end
    uint32_t large;  // caplen of the records after it
    size_t grownTo;  // the buffer's size after the file (0: not grown)
  };
  const Edge edges[] = {
      {"header_at_the_end", 0, 100, 0},        {"header_cut_after_1", 1, 100, 0},
      {"header_cut_after_8", 8, 100, 0},       {"header_cut_after_15", 15, 100, 0},
      {"data_cut_after_0", 16, 100, 0},        {"data_cut_after_1", 17, 100, 0},
      {"data_cut_in_the_middle", 66, 100, 0},  {"record_ends_at_the_end", 116, 100, 0},
      {"larger_than_the_buffer", 40, 9000, 4 * kPage},
      {"largest_record", 40, kClassicMaxCaplen, 65 * kPage},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    const size_t firstReadEnd = kPage - kClassicFileHeader;  // bytes the first read gets
    const size_t filler = firstReadEnd - e.before - kClassicRecordHeader;
    Crafted c = le().header().record(1, 0, uint32_t(filler), uint32_t(filler));
    for (uint32_t i = 0; i < 5; ++i) c.record(2 + i, i, e.large - i, e.large);
    c.record(9, 0, 30, 30);
    const std::string path = tempPath(std::string("edge-") + e.name);
    writeFile(path, c.b);
    std::string openError;
    const Reading want = readWithLibpcap(path, &openError);
    ASSERT_EQ(openError, "");
    ASSERT_EQ(want.records.size(), 7u);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto m = BufferedRecords::Open(fd, 1);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->BufferSize(), kPage);
    expectSameReading(readWalk(*m), want);
    EXPECT_EQ(m->BufferSize(), e.grownTo == 0 ? kPage : e.grownTo);
    close(fd);
    std::filesystem::remove(path);
  }
}

// A file cut short while it is read ends as libpcap's read of the cut file
// ends (the same records, then the cut record's error), where a mapping of
// it would take a bus error on the pages beyond the new end.
TEST(BufferedRead, FileCutWhileReadEndsWithTheCutRecordsError) {
  const Crafted whole = manyFrames(le());
  struct Cut {
    const char* name;
    size_t at;  // the file's new size
  };
  const Cut cuts[] = {
      {"inside_a_record", whole.b.size() * 3 / 4 + 5},
      {"between_records", [&] {
         // The end of the 280th record: its header's caplen read back.
         size_t pos = kClassicFileHeader;
         for (int i = 0; i < 280; ++i) {
           uint32_t caplen;
           std::memcpy(&caplen, whole.b.data() + pos + 8, 4);
           pos += kClassicRecordHeader + caplen;
         }
         return pos;
       }()},
      {"inside_a_record_header", whole.b.size() - 200},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const std::string cutPath = tempPath(std::string("cut-want-") + c.name);
    writeFile(cutPath, Bytes(whole.b.begin(), whole.b.begin() + long(c.at)));
    std::string openError;
    const Reading want = readWithLibpcap(cutPath, &openError);
    ASSERT_EQ(openError, "");
    std::filesystem::remove(cutPath);

    const std::string path = tempPath(std::string("cut-") + c.name);
    writeFile(path, whole.b);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto m = BufferedRecords::Open(fd, 1);
    ASSERT_NE(m, nullptr);
    Reading got;
    RecordView rec;
    std::string error;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(m->Next(&rec, &error), RecordStep::kRecord);
      got.records.push_back(describe(rec.header, rec.data));
    }
    ASSERT_EQ(ftruncate(fd, off_t(c.at)), 0);
    Reading rest = readWalk(*m);
    got.records.insert(got.records.end(), rest.records.begin(), rest.records.end());
    got.end = rest.end;
    expectSameReading(got, want);
    close(fd);
    std::filesystem::remove(path);
  }
}

// Through the binding, the default read: a capture file cut by someone
// else while the loop runs ends the loop with libpcap's error for the cut
// file, and the frames before it all reach the callback.
TEST(BufferedRead, BindingEndsAFileCutDuringTheLoopWithTheCutError) {
  Crafted c = le().header();
  for (uint32_t i = 0; i < 2000; ++i) c.frame(segment(i, 400 + (i * 131) % 1000), 1000 + i, i);
  const size_t cutAt = c.b.size() * 2 / 3 + 3;
  const std::string wantPath = tempPath("loop-cut-want");
  writeFile(wantPath, Bytes(c.b.begin(), c.b.begin() + long(cutAt)));
  const LoopRun want = runLoop(wantPath, false, "");
  std::filesystem::remove(wantPath);
  ASSERT_NE(want.loopError, "");

  const std::string path = tempPath("loop-cut");
  writeFile(path, c.b);
  auto r = Pcap::OpenOffline(path);
  ASSERT_TRUE(r.err.ok()) << r.err;
  Pcap& p = *r.pcap;
  EXPECT_EQ(p.ReadsBy(), FileRead::kBuffered);
  std::vector<Seen> seen;
  p.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
    seen.push_back({pk.Seq, pk.Payload.size(), pk.Timestamp.time_since_epoch().count()});
    if (seen.size() == 10) {
      EXPECT_EQ(truncate(path.c_str(), off_t(cutAt)), 0);
    }
    return false;
  });
  EXPECT_EQ(seen, want.seen);
  EXPECT_EQ(std::string(p.LoopError().message()), want.loopError);
  std::filesystem::remove(path);
}

// Each way of reading a file through the binding gives libpcap's frames,
// counts and loop error, with and without a filter.
TEST(BufferedRead, EveryWayOfReadingGivesLibpcapsFrames) {
  Crafted cut = manyFrames(be());
  cut.record(99, 0, 500, 500, 120);
  const struct {
    const char* name;
    Bytes file;
  } files[] = {{"many_frames", manyFrames(le()).b}, {"cut_last_record", cut.b}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = tempPath(std::string("ways-") + f.name);
    writeFile(path, f.file);
    for (const char* filter : {"", "tcp[4:4] = 7 or tcp[4:4] = 200"}) {
      SCOPED_TRACE(filter);
      const LoopRun want = runLoop(path, false, filter);
      for (const FileRead way : {FileRead::kBuffered, FileRead::kMapped}) {
        SetFileRead(way);
        auto r = Pcap::OpenOffline(path);
        SetFileRead(FileRead::kBuffered);
        ASSERT_TRUE(r.err.ok()) << r.err;
        EXPECT_EQ(r.pcap->ReadsBy(), way);
        if (*filter != '\0') {
          ASSERT_TRUE(r.pcap->Setfilter(filter).ok());
        }
        std::vector<Seen> seen;
        r.pcap->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
          seen.push_back({pk.Seq, pk.Payload.size(), pk.Timestamp.time_since_epoch().count()});
          return false;
        });
        EXPECT_EQ(seen, want.seen);
        EXPECT_EQ(r.pcap->PacketCount(), want.captured);
        EXPECT_EQ(std::string(r.pcap->LoopError().message()), want.loopError);
      }
    }
    std::filesystem::remove(path);
  }
}

// As the mapped read, the buffered one follows a file that grows: a read
// that found the end between records, or inside one, goes on once more has
// been written.
TEST(BufferedRead, FollowsAFileThatGrows) {
  const std::string path = tempPath("grow-buffered");
  Crafted c = manyFrames(le());
  size_t boundary = kClassicFileHeader;  // the end of the 250th record
  for (int i = 0; i < 250; ++i) {
    uint32_t caplen;
    std::memcpy(&caplen, c.b.data() + boundary + 8, 4);
    boundary += kClassicRecordHeader + caplen;
  }
  for (const size_t firstPart : {boundary, boundary + 9, boundary + 40}) {
    SCOPED_TRACE(firstPart - boundary);
    writeFile(path, Bytes(c.b.begin(), c.b.begin() + long(firstPart)));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto m = BufferedRecords::Open(fd, 1);
    ASSERT_NE(m, nullptr);
    RecordView rec;
    std::string error;
    size_t records = 0;
    RecordStep step;
    while ((step = m->Next(&rec, &error)) == RecordStep::kRecord) ++records;
    ASSERT_EQ(records, 250u);
    EXPECT_EQ(step, firstPart == boundary ? RecordStep::kEnd : RecordStep::kError);
    ASSERT_NO_FATAL_FAILURE(appendFile(path, c.b.data() + firstPart, c.b.size() - firstPart));
    const Reading rest = readWalk(*m);
    EXPECT_EQ(rest.end, "end");
    EXPECT_EQ(records + rest.records.size(), 300u);
    close(fd);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace zq::agents::proto::pcap
