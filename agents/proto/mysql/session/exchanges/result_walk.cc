// The walk of a query or execute response: one result after another (OK,
// ERR, or a result set of column count, column definitions, optional EOF,
// rows and a closing EOF or OK), each decode state one step, until the
// last result ends the cycle. The walk keeps its position in c_.decodeOffset
// and releases the packets it has consumed, so a response that arrives in
// many segments is walked once, not again from its start each time.
#include "agents/proto/mysql/session/exchanges/result_walk.h"

#include "agents/proto/mysql/codec/server_packets.h"
#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/session/connection_identity.h"
#include "agents/proto/mysql/session/connection_protocol.h"
#include "agents/proto/mysql/session/query_cycle.h"
#include "agents/proto/mysql/session/skips.h"
#include "agents/proto/mysql/session/transaction_state.h"
#include "agents/proto/tcp/stream/packet_cursor.h"

namespace zq::agents::proto::mysql {
namespace {

using tcp::stream::kSeekCurrent;
using tcp::stream::TcpReader;
using tcp::stream::PacketCursor;
using tcp::stream::validateStream;
using TS = MySQLTransactionState;
using DS = MySQLDecodeState;

// Walk steps per call. Rows are skipped in one step however many are
// buffered, so steps only count result-set boundaries; the bound keeps a
// hostile stream of empty results from monopolising one call.
constexpr int kMaxWalkSteps = 64;

// MariaDB's progress reports look like ERR packets with their own code: a
// packet header and the first three payload bytes tell one.
bool IsProgressHeader(const uint8_t (&h)[kPacketHeaderLen + 3]) {
  return h[kPacketHeaderLen] == kErrMarker && LoadLe16(h + kPacketHeaderLen + 1) == kProgressReportCode;
}

bool IsProgressReport(const TcpReader& r) {
  uint8_t h[kPacketHeaderLen + 3];
  if (!r.Peek(h).ok()) return false;
  return IsProgressHeader(h);
}

// Skips consecutive progress reports; false when one is not wholly
// readable yet.
bool SkipProgressReports(TcpReader& r) {
  while (IsProgressReport(r)) {
    if (!HasPacket(r)) return false;
    SkipPacket(r);
  }
  return true;
}

// A packet met among the rows of a result set, told by its header and the
// first three payload bytes (`whole`: all three are there).
enum class RowPacket : uint8_t { kRow, kProgress, kEnd };

RowPacket ClassifyRow(const uint8_t* h, bool whole, bool deprecateEOF) {
  const uint8_t first = h[kPacketHeaderLen];
  // Progress reports are stepped over like rows, without counting.
  if (whole && first == kErrMarker && LoadLe16(h + kPacketHeaderLen + 1) == kProgressReportCode) {
    return RowPacket::kProgress;
  }
  // Under CLIENT_DEPRECATE_EOF a result set ends with an OK packet whose
  // header byte is 0xFE; a text row starts with 0xFE only when its first
  // value is 16 MiB or more, and then its payload is split. Otherwise an
  // EOF packet (0xFE, payload below 9 bytes) ends it.
  const uint32_t len = HeaderPayloadLen(h);
  const bool end = first == kEofMarker && len < kSplitPieceLen && (deprecateEOF || len < 9);
  return end || first == kErrMarker ? RowPacket::kEnd : RowPacket::kRow;
}

// Steps over the rows (and progress reports) that lie wholly in the
// current packet, framing them in its bytes, and counts the rows. It stops
// in front of anything else: the end of the result set (`atEnd`), a packet
// that goes on behind this one, fewer bytes than a row's header and first
// payload bytes. A result set that came in one segment is walked here
// whole.
struct RowsInPacket {
  uint64_t rows = 0;
  bool atEnd = false;
};
RowsInPacket SkipRowsInPacket(TcpReader& r, bool deprecateEOF) {
  const std::span<const uint8_t> bytes = r.InPacket();
  RowsInPacket out;
  size_t at = 0;
  while (bytes.size() - at >= kPacketHeaderLen + 3) {
    const uint8_t* h = bytes.data() + at;
    // Only the two markers can start anything but a row.
    const RowPacket kind = h[kPacketHeaderLen] < kEofMarker ? RowPacket::kRow : ClassifyRow(h, true, deprecateEOF);
    if (kind == RowPacket::kEnd) {
      out.atEnd = true;
      break;
    }
    const uint32_t len = HeaderPayloadLen(h);
    if (len > kMaxPayload || len > bytes.size() - at - kPacketHeaderLen) break;
    at += kPacketHeaderLen + len;
    if (kind == RowPacket::kRow) ++out.rows;
  }
  r.Skip(at);
  return out;
}

}  // namespace

ExchangeStep ResultWalk::Reply(PacketTime ts, TcpReader& r) {
  walkReleased_ = false;
  handleQueryResponse(ts, r);
  if (p_.state == TS::kResponseComplete) return ExchangeStep::kDone;
  if (!walkReleased_) return ExchangeStep::kNeedMore;
  // Nothing of these bytes is needed again: the walk goes on from the
  // start of the next ones.
  walkReleased_ = false;
  c_.decodeOffset.Reset();
  return ExchangeStep::kTaken;
}

Errc ResultWalk::handleOkResponse(TcpReader& r, bool* moreResults) {
  okPacket ok;
  Errc e = ExtractOkPacket(r, &ok);
  if (e == Errc::kNeedMore) return e;
  if (e != Errc::kOk) {
    Debugln(">>> Error extracting ok packet", ErrorText(e));
    return e;
  }
  if (ok.warnings != 0) Debugln("Warnings:", ok.warnings);
  if (p_.identity.databaseChangePending() && p_.verb == "use") p_.identity.ChangeDatabaseConfirmed();
  c_.TakeOk(ok);
  *moreResults = (ok.statusFlags & kServerMoreResultsExists) != 0;
  if (!*moreResults) p_.state.ResponseComplete();
  return Errc::kOk;
}

Errc ResultWalk::handleErrResponse(TcpReader& r) {
  errPacket err;
  Errc e = ExtractErrPacket(r, &err, &errScratch_);
  if (e == Errc::kNeedMore) return e;
  if (e != Errc::kOk) {
    Debugln(">>> Error extracting error packet", ErrorText(e));
    return e;
  }
  c_.TakeErr(err);
  p_.state.ResponseComplete();
  return Errc::kOk;
}

void ResultWalk::saveWalk(TcpReader& r) {
  r.DropConsumedPackets();
  c_.decodeOffset = r.GetOffset();
}

void ResultWalk::handleQueryResponse(PacketTime ts, TcpReader& r) {
  validateStream(*r.Stream(), c_.decodeOffset);
  r.SetOffset(c_.decodeOffset);
  for (int step = 0; step < kMaxWalkSteps; ++step) {
    bool more = true;
    switch (c_.decodeState) {
      case DS::kStart: more = walkResultStart(ts, r); break;
      case DS::kColumns: more = walkColumns(r); break;
      case DS::kRows: more = walkRows(r); break;
      case DS::kDone: break;
    }
    if (!more) return;
    if (c_.decodeState == DS::kDone) {
      p_.state.ResponseComplete();
      return;
    }
  }
}

bool ResultWalk::walkResultStart(PacketTime ts, TcpReader& r) {
  // One peek tells a progress report and, mostly, the packet's type too.
  uint8_t h[kPacketHeaderLen + 3];
  const auto got = r.Peek(h);
  const bool progress = got.ok() && IsProgressHeader(h);
  const bool skipped = !progress || SkipProgressReports(r);
  saveWalk(r);
  if (!skipped) return false;
  MySQLPacketType type;
  if (progress ? PeekPktType(r, &type) != Errc::kOk : got.count < kPacketHeaderLen + 1) {
    if (progress) awaitingReply_ = true;
    return false;
  }
  if (!progress) type = PacketTypeOf(h);
  // Progress reports come before the statement has finished; its latency
  // runs to the real reply.
  if (awaitingReply_ || progress) p_.responseTime = ts;
  awaitingReply_ = false;
  c_.hasMultiStatement = false;
  // An OK or ERR is read whole: one that goes on in the next segment
  // waits for it rather than ending the reply without its counts.
  switch (type) {
    case MySQLPacketType::kOk: {
      bool more = false;
      const Errc e = handleOkResponse(r, &more);
      if (e == Errc::kNeedMore) return false;
      if (e == Errc::kOk && more) {
        saveWalk(r);
        c_.hasMultiStatement = true;  // the next result follows in the same response
        return true;
      }
      c_.decodeState = DS::kDone;
      return true;
    }
    case MySQLPacketType::kOther:
      c_.decodeState = DS::kColumns;
      return true;
    case MySQLPacketType::kErr:
      if (handleErrResponse(r) == Errc::kNeedMore) return false;
      c_.decodeState = DS::kDone;
      return true;
    case MySQLPacketType::kLocalInfile:
    case MySQLPacketType::kEof:
      p_.state.ResponseComplete();
      return false;
  }
  return true;
}

bool ResultWalk::walkColumns(TcpReader& r) {
  // The column-count packet is read whole: MariaDB clients that cache
  // metadata get one more byte behind the count, telling whether the
  // column definitions follow at all.
  auto giveUp = [&] {
    Debugln("unexpected format, stop parsing this response");
    p_.state.ResponseComplete();
    return false;
  };
  PacketCursor t(r);
  uint8_t buf[kPacketHeaderLen + 10];
  auto len = WholePacketLen(t);
  if (!len) return false;
  if (*len < 1 || *len > 10) return giveUp();
  Bytes count = t.InPacket();
  if (count.size() >= kPacketHeaderLen + *len) {
    count = count.subspan(kPacketHeaderLen, *len);
  } else {
    t.Peek(std::span(buf, kPacketHeaderLen + *len));
    count = Bytes(buf + kPacketHeaderLen, *len);
  }
  ByteCursor c{count};
  auto columns = c.LenEnc();
  bool metadata = true;
  if (columns && c.remaining() == 1) {
    metadata = c.bytes[c.pos] != 0;
  } else if (!columns || c.remaining() != 0) {
    return giveUp();
  }
  t.Skip(kPacketHeaderLen + *len);  // wholly readable: seen above
  if (metadata && SkipPackets(t, *columns) != Errc::kOk) {
    Debugln("incomplete packet, skipping");
    return false;
  }
  if (!p_.protocol.deprecateEof()) {
    MySQLPacketType type;
    if (PeekPktType(t, &type) != Errc::kOk) return false;
    if (type == MySQLPacketType::kEof) {
      eofPacket eof;
      if (ExtractEofPacket(t, &eof) != Errc::kOk) return false;
      c_.TakeEof(eof);
    } else if (metadata) {
      return giveUp();
    }
  }
  r = t.Reader();
  c_.decodeState = DS::kRows;
  saveWalk(r);
  return true;
}

bool ResultWalk::walkRows(TcpReader& r) {
  // Rows within one packet are framed in its bytes; each row that goes on
  // in a later packet costs one read of its header (with the first payload
  // bytes) and one advance over it. The consumed packets are released once,
  // when the walk stops.
  uint64_t rows = 0;
  for (;;) {
    const RowsInPacket in = SkipRowsInPacket(r, p_.protocol.deprecateEof());
    rows += in.rows;
    if (in.atEnd) break;  // told from the same bytes the step below would peek
    uint8_t h[kPacketHeaderLen + 3];
    const auto got = r.Peek(h);
    if (got.count < kPacketHeaderLen + 1) {
      Debugln("skipping", rows, "EOF");
      // Every byte seen is walked: nothing needs to stay buffered.
      walkReleased_ = !p_.protocol.compressed() && r.ReadableBytes() == 0;
      saveWalk(r);
      return false;
    }
    const RowPacket kind = ClassifyRow(h, got.ok(), p_.protocol.deprecateEof());
    if (kind == RowPacket::kEnd) break;
    const bool progress = kind == RowPacket::kProgress;
    const uint32_t len = HeaderPayloadLen(h);
    if (len <= kMaxPayload && r.Seek(int64_t(kPacketHeaderLen) + len, kSeekCurrent).ok()) {
      if (!progress) ++rows;
      continue;
    }
    if (progress) {
      // A report is walked whole: wait for the rest of it.
      saveWalk(r);
      return false;
    }
    Debugln("seen", rows, "rows, but more coming");
    // A row of 16 MiB or more, or one that goes on in later segments:
    // stepped over as its bytes arrive, never buffered (the inflated
    // stream of the compressed protocol holds whole frames instead).
    if (p_.protocol.compressed()) {
      saveWalk(r);
      return false;
    }
    p_.skips.SkipResponsePackets(1);
    if (!p_.skips.StepResponse(r)) {
      walkReleased_ = true;
      saveWalk(r);
      return false;
    }
    ++rows;
  }
  saveWalk(r);
  return walkResultEnd(r);
}

bool ResultWalk::walkResultEnd(TcpReader& r) {
  PacketCursor c(r);
  // Every way out takes the reader back from the cursor.
  auto leave = [&](bool more) {
    r = c.Reader();
    return more;
  };
  uint8_t first = 0;  // stays 0 (no ERR) when fewer than five bytes are readable
  RawPeekPktType(c, &first);
  if (first == kErrMarker) {
    errPacket err;
    if (ExtractErrPacket(c, &err, &errScratch_) == Errc::kOk) {
      c_.TakeErr(err);
      Debugln("ERR packet while receiving rows", err.code);
    } else if (!HasPacket(c)) {
      return leave(false);
    } else {
      Debugln(">>> Error extracting error packet");
    }
    c_.decodeState = DS::kDone;
    return leave(true);
  }
  uint16_t status = 0;
  if (p_.protocol.deprecateEof()) {
    okPacket ok;
    if (ExtractResultEndOkPacket(c, &ok) != Errc::kOk) {
      if (!HasPacket(c)) return leave(false);
      c_.decodeState = DS::kDone;
      return leave(true);
    }
    c_.TakeOk(ok);
    status = ok.statusFlags;
  } else {
    eofPacket eof;
    if (ExtractEofPacket(c, &eof) != Errc::kOk) {
      if (!HasPacket(c)) return leave(false);
      c_.decodeState = DS::kDone;
      return leave(true);
    }
    c_.TakeEof(eof);
    status = eof.statusFlags;
  }
  r = c.Reader();
  if ((status & kServerMoreResultsExists) == 0) {
    c_.decodeState = DS::kDone;
    return true;
  }
  Debugln("EOF - SERVER_MORE_RESULTS_EXISTS.");
  // The next result may be another result set or the final OK (of a CALL),
  // so the walk starts over on it.
  c_.decodeState = DS::kStart;
  c_.hasMultiStatement = true;
  saveWalk(r);
  return true;
}

}  // namespace zq::agents::proto::mysql
