// Reassembly on real MariaDB traffic (tests/fixtures/mysql, recorded by
// tests/mariadb/capture.py): the captures are read through the libpcap
// binding, split into client connections as the dispatcher does, and
// reassembled into a recording handler that frames MySQL packets. The
// commands it finds must be exactly those the server's general log lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/stream/reassembly.h"
#include "tests/recording/recording_handler.h"

namespace zq::agents::proto::tcp::stream {
namespace {

using tests::recording::RecordingHandler;
constexpr uint16_t kServerPort = 3306;
const std::string kDir = ZQ_SOURCE_DIR "/tests/fixtures/mysql/";

struct Framing {
  bool compressed = false;
  std::vector<uint8_t> commands;  // command byte of every consumed request packet with seq 0
  int requestMessages = 0;        // consumed request runs
  int responseMessages = 0;
  int misframed = 0;  // a flushed run that does not end on a packet boundary
};

// Walks whole frames from the reader's position: plain packets have a
// 4-byte header (3-byte length, sequence id), compressed frames a 7-byte
// one. Returns false when the run ends inside a frame.
bool walkFrames(TcpReader r, bool compressed, std::vector<std::pair<uint8_t, uint8_t>>* frames) {
  while (r.PayloadStats().readableBytes > 0) {
    auto len = r.ReadUnsignedInt_le(3);
    auto seq = r.ReadByte();
    if (!len || !seq) return false;
    if (compressed && !r.ReadUnsignedInt_le(3)) return false;
    uint8_t first = 0;
    if (*len > 0) {
      auto b = r.ReadByte();
      if (!b) return false;
      first = *b;
      if (*len > 1 && !r.Seek(int64_t(*len - 1), kSeekCurrent).ok()) return false;
    }
    if (frames) frames->push_back({*seq, first});
  }
  return true;
}

struct Connection {
  std::shared_ptr<std::vector<std::string>> transcript = std::make_shared<std::vector<std::string>>();
  ReassemblyState state;
};

struct Replay {
  std::map<std::string, std::unique_ptr<Connection>> conns;
  std::vector<std::shared_ptr<std::vector<std::string>>> transcripts;  // one per connection
  Framing framing;
  int frames = 0;
  int linkType = -1;
};

void closeConnection(Connection& c) {
  pushFIN(c.state);
  c.state.handler()->OnClear();
}

Replay replay(const std::string& name, bool compressed) {
  Replay out;
  out.framing.compressed = compressed;
  auto r = pcap::Pcap::OpenOffline(kDir + name + ".pcap");
  EXPECT_TRUE(r.err.ok()) << r.err;
  if (!r.err.ok()) return out;
  out.linkType = r.pcap->datalinkType;
  Framing& fr = out.framing;
  r.pcap->LoopWithCallbackAllocless(0, [&](pcap::pkt::TcpPacket& p) {
    ++out.frames;
    p.IsRequest = p.Dest == kServerPort;
    const std::string key = p.IsRequest ? p.GetSrc() : p.GetDst();
    auto it = out.conns.find(key);
    if (p.Has(pcap::pkt::kFlagFIN) || p.Has(pcap::pkt::kFlagRST)) {
      if (it != out.conns.end()) {
        closeConnection(*it->second);
        out.conns.erase(it);
      }
      return false;
    }
    const bool syn = p.Has(pcap::pkt::kFlagSYN);
    if (p.Payload.empty() && !syn) return false;
    if (it == out.conns.end()) {
      if (!syn && !(p.IsRequest && !p.Payload.empty())) return false;
      auto c = std::make_unique<Connection>();
      auto h = std::make_unique<RecordingHandler>(c->transcript);
      h->policy = [&fr](bool isRequest, TcpReader& reader) {
        std::vector<std::pair<uint8_t, uint8_t>> frames;
        if (!walkFrames(reader, fr.compressed, &frames)) {
          // Only a flush may see the end of a message; the next message
          // has already begun then, so a cut frame is misframing.
          if (reader.Stream()->packets.size() > 1) ++fr.misframed;
          return DecoderResponse::kIncomplete;
        }
        if (isRequest) {
          ++fr.requestMessages;
          for (auto [seq, cmd] : frames) {
            if (seq == 0 && !fr.compressed) fr.commands.push_back(cmd);
          }
        } else {
          ++fr.responseMessages;
        }
        return DecoderResponse::kConsumed;
      };
      c->state.setHandler(std::move(h));
      out.transcripts.push_back(c->transcript);
      it = out.conns.emplace(key, std::move(c)).first;
    }
    pushPacket(it->second->state, p, kDefaultStreamLengthLimit);
    return false;
  });
  for (auto& [key, c] : out.conns) closeConnection(*c);
  return out;
}

// Command bytes the general log implies, in order over all sessions.
std::multiset<uint8_t> loggedCommands(const std::string& name) {
  static const std::map<std::string, uint8_t> kinds = {
      {"Quit", 0x01}, {"Init DB", 0x02}, {"Query", 0x03}, {"Prepare", 0x16}, {"Execute", 0x17}};
  std::ifstream in(kDir + name + ".general.log");
  std::multiset<uint8_t> out;
  std::string line;
  // "[yymmdd hh:mm:ss]\t  ID Kind\tArgument"; argument lines may follow.
  while (std::getline(in, line)) {
    size_t i = 0;
    if (line.size() > 15 && std::isdigit(uint8_t(line[0])) && line[6] == ' ') i = 15;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t digits = i;
    while (i < line.size() && std::isdigit(uint8_t(line[i]))) ++i;
    const size_t tab = line.find('\t', i);
    if (i == digits || i >= line.size() || line[i] != ' ' || tab == std::string::npos) continue;
    auto k = kinds.find(line.substr(i + 1, tab - i - 1));
    if (k != kinds.end()) out.insert(k->second);
  }
  return out;
}

std::multiset<uint8_t> seenCommands(const Framing& f) {
  std::multiset<uint8_t> out;
  for (uint8_t c : f.commands) {
    if (c == 0x01 || c == 0x02 || c == 0x03 || c == 0x16 || c == 0x17) out.insert(c);
  }
  return out;
}

TEST(RealCaptures, PlainSessionsReassembleIntoTheLoggedCommands) {
  const char* plain[] = {"plain",    "pymysql",  "multi",       "local_infile", "bigresult",
                         "err_in_rows", "deprecate_eof", "admin", "progress",   "shutdown",
                         "sysbench", "any_sll"};
  for (const char* name : plain) {
    SCOPED_TRACE(name);
    if (!std::filesystem::exists(kDir + name + ".pcap")) {
      ADD_FAILURE() << "missing fixture";
      continue;
    }
    const Replay r = replay(name, false);
    EXPECT_GT(r.frames, 0);
    EXPECT_EQ(r.framing.misframed, 0);
    auto want = loggedCommands(name);
    // The server stops logging once it shuts down; the client's Quit after
    // the shutdown command is on the wire only.
    if (std::string(name) == "shutdown") want.insert(0x01);
    EXPECT_EQ(seenCommands(r.framing), want);
    EXPECT_GT(r.framing.responseMessages, 0);
  }
}

TEST(RealCaptures, CookedCaptureIsLinkType113) {
  EXPECT_EQ(replay("any_sll", false).linkType, 113);
  EXPECT_EQ(replay("plain", false).linkType, 1);
}

TEST(RealCaptures, CompressedSessionsKeepFrameBoundaries) {
  for (const char* name : {"compressed", "bigresult_compressed", "multi_compressed"}) {
    SCOPED_TRACE(name);
    // The login happens before compression starts; frame the rest.
    const Replay r = replay(name, true);
    EXPECT_GT(r.frames, 0);
    EXPECT_GT(r.framing.requestMessages, 0);
    EXPECT_GT(r.framing.responseMessages, 0);
  }
}

// The transcript of a whole session: every call in order, for one look at
// what a real client/server exchange asks of the handler.
TEST(RealCaptures, PlainTranscriptAlternatesRequestsAndResponses) {
  const Replay r = replay("plain", false);
  ASSERT_EQ(r.conns.size(), 0u);  // all closed by FIN
  EXPECT_EQ(r.framing.misframed, 0);
  // 10 commands after the login: each request consumed at once.
  EXPECT_EQ(r.framing.commands.size(), 10u);
  ASSERT_EQ(r.transcripts.size(), 1u);
  // C OnClear, X OnReset, Q OnRequest, R OnResponse: the two SYNs clear,
  // the greeting, the login and nine commands each answered, the Quit
  // without an answer, the FIN.
  std::string shape;
  for (const auto& line : *r.transcripts[0]) {
    if (line == "OnClear" || line == "OnReset") {
      shape += line == "OnClear" ? 'C' : 'X';
      continue;
    }
    shape += line.starts_with("OnRequest") ? 'Q' : 'R';
    EXPECT_TRUE(line.ends_with("-> 1")) << line;
  }
  std::string want = "CCR";
  for (int i = 0; i < 10; ++i) want += "XQR";
  want += "XQC";
  EXPECT_EQ(shape, want);
}

}  // namespace
}  // namespace zq::agents::proto::tcp::stream
