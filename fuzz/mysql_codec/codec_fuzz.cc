// Fuzzes the MySQL codec's framing, login and execute-header parsers.
//
// Input: byte 0 picks the parser, byte 1 where the bytes are cut in two
// capture segments, the rest are the bytes. Each parser reads them once
// from a SpanSource and once from the capture reader over the two segments.
// Properties: no read outside the bytes (the sanitizers watch); a failure
// consumes nothing; a success consumes no more than there is; both sources
// give the same outcome and consume the same number of bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/proto/mysql/codec/execute_header.h"
#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/codec/login.h"
#include "agents/proto/mysql/testing/streams.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace {

using namespace zq::agents::proto::mysql;
using zq::agents::proto::tcp::stream::TcpReader;

// One parser's outcome: an Errc (or, for functions without one, a number
// standing for their result) and a text of what it read.
struct Outcome {
  int code = 0;
  std::string read;
  bool operator==(const Outcome&) const = default;
};

template <ByteSource S>
Outcome Run(uint8_t which, S& s) {
  Outcome o;
  switch (which % 17) {
    case 0: {
      okPacket p;
      o.code = int(ExtractOkPacket(s, &p));
      if (o.code == 0) o.read = std::to_string(p.rowsAffected) + "/" + std::to_string(p.statusFlags);
      break;
    }
    case 1: {
      okPacket p;
      o.code = int(ExtractResultEndOkPacket(s, &p));
      break;
    }
    case 2: {
      errPacket p;
      std::string storage;
      o.code = int(ExtractErrPacket(s, &p, &storage));
      if (o.code == 0) o.read = std::to_string(p.code) + std::string(p.state) + std::string(p.message);
      break;
    }
    case 3: {
      eofPacket p;
      o.code = int(ExtractEofPacket(s, &p));
      break;
    }
    case 4: {
      PrepareOk p;
      o.code = int(ExtractPrepareOKPacket(s, &p));
      if (o.code == 0) o.read = std::to_string(p.statementId);
      break;
    }
    case 5: {
      uint32_t id = 0;
      o.code = int(extractPrepstmtCloseRequest(s, &id));
      break;
    }
    case 6: {
      Greeting g = ExtractWelcomePacket(s);
      o.code = int(g.type);
      o.read = std::to_string(g.connectionId);
      break;
    }
    case 7: {
      std::vector<uint8_t> payload;
      uint32_t want = 0, surplus = 0;
      o.code = int(ExtractPacketDetailed(s, false, 0, &payload, &want, &surplus));
      o.read = std::string(payload.begin(), payload.end()) + std::to_string(want) + "/" + std::to_string(surplus);
      break;
    }
    case 8: o.code = int(SkipPackets(s, 3)); break;
    case 9: o.code = int(SkipPacket(s)); break;
    case 10: {
      uint64_t v = 0;
      o.code = int(ExtractLengthEncodedInteger(s, &v));
      o.read = std::to_string(v);
      break;
    }
    case 11: {
      auto p = extractPascalString(s);
      o.code = p ? 0 : 1;
      if (p) o.read = *p;
      break;
    }
    case 12: o.code = _isSslPacket(s); break;
    case 13: {
      handshakeResponsePacket h;
      std::string why, note;
      o.code = int(ExtractHandshakeResponse(s, true, &h, &why, &note));
      o.read = h.user + "/" + h.database + "/" + why + "/" + note;
      break;
    }
    case 14: {
      changeUserRequestPacket c;
      std::string why;
      o.code = int(ExtractChangeUserPacket(s, &c, &why));
      o.read = c.user + "/" + c.database + "/" + why;
      break;
    }
    case 15: {
      ExecuteHeader h;
      o.code = int(ExtractExecuteHeader(s, &h));
      o.read = std::to_string(h.statementId) + "/" + std::to_string(h.cursorFlags) + "/" +
               std::to_string(h.iterations) + "/" + std::to_string(h.blockLen);
      break;
    }
    default: {
      MySQLPacketType t{};
      o.code = int(PeekPktType(s, &t)) * 1000 + int(t);
      break;
    }
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t which = data[0];
  const std::vector<uint8_t> bytes(data + 2, data + size);
  SpanSource span(bytes);
  const Outcome a = Run(which, span);
  if (span.Consumed() > bytes.size()) std::abort();

  const size_t cut = bytes.empty() ? 0 : data[1] % bytes.size();
  std::vector<testing::Segment> parts;
  if (cut > 0) parts.emplace_back(bytes.begin(), bytes.begin() + long(cut));
  if (cut < bytes.size()) parts.emplace_back(bytes.begin() + long(cut), bytes.end());
  auto stream = testing::MakeStream(parts);
  TcpReader reader(&stream);
  const uint32_t before = reader.ReadableBytes();
  const Outcome b = Run(which, reader);
  const size_t consumed = before - reader.ReadableBytes();
  if (!(a == b) || consumed != span.Consumed()) std::abort();
  return 0;
}
