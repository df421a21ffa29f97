/*
 * Per-connection MySQL decoder fed by the capture layer through OnRequest, OnResponse, OnReset and
 * OnClear; any exception thrown inside is turned into fault(), which clears the connection. A
 * request pass settles the protocol (plain or compressed, inflating whole frame runs into a
 * private stream), then decodes one command, or several when COM_STMT_CLOSE is pipelined. A
 * response goes through responseReader, which for compressed connections inflates capture bytes
 * into zStream_ across calls, then through a per-command handler. For queries that handler is a
 * resumable walk whose position lives in decodeState and decodeOffset. The expected order is
 * request, then response, then OnReset; a request arriving mid-response throws.
 */
#include "agents/proto/mysql/connection_state.h"

#include <stdexcept>
#include <utility>

#include "agents/proto/mysql/handlers.h"
#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/decoder_settings.h"

namespace zq::agents::proto::mysql {

namespace {

using tcp::sniffer::kSeekCurrent;
using tcp::sniffer::kSeekStart;
using tcp::sniffer::validateStream;
using Cmd = MySQLProtocolCommand;
using TS = MySQLTransactionState;
using DS = MySQLDecodeState;

// Walk steps per call. Rows are skipped in one step however many are
// buffered, so steps only count result-set boundaries; the bound keeps a
// hostile stream of empty results from monopolising one call.
constexpr int kMaxWalkSteps = 64;
// Commands that get no reply have their response time set one microsecond after the request, so
// the event still has a latency.
constexpr std::chrono::microseconds kOneMicro{1};

// Byte 4 is the first payload byte (0xFF marks ERR) and bytes 5–6 hold the little-endian code,
// here 0xFFFF; fewer than 7 readable bytes means no report.
bool IsProgressReport(const TcpReader& r) {
  // MariaDB's progress reports look like ERR packets with code 0xFFFF.
  uint8_t h[kPacketHeaderLen + 3];
  if (!r.Peek(h).ok()) return false;
  return h[4] == 0xFF && h[5] == 0xFF && h[6] == 0xFF;
}

// Skips consecutive progress reports; false when one is not wholly
// readable yet.
bool SkipProgressReports(TcpReader& r) {
  // A report is skipped only once it is whole, so on false r rests at the start of the partial
  // report and the next call retries it.
  while (IsProgressReport(r)) {
    if (!HasPacket(r)) return false;
    SkipPacket(r);
  }
  return true;
}

// Sums the payload sizes of every packet the stream holds; this is measured against
// kMaxInflatedPerMessage.
uint64_t HeldBytes(const tcpStream& s) {
  uint64_t n = 0;
  for (const auto& p : s.packets) n += p.Payload.size();
  return n;
}

// Byte offset of a reader position from its stream's start.
uint64_t BytesBefore(const TcpReader& r) {
  // In-packet offset plus the sizes of all earlier packets: with Ix 2, earlier sizes 100 and 50
  // and offset 10 the result is 160; the size check stops at the packet count.
  uint64_t n = r.PacketOffset();
  const auto& pk = r.Stream()->packets;
  for (uint32_t i = 0; i < r.Ix() && i < pk.size(); ++i) n += pk[i].Payload.size();
  return n;
}

}  // namespace

MySQLConnectionState::MySQLConnectionState(std::shared_ptr<query::QueryEventQueue> events, DecoderContext context,
                                           std::string device)
    : context_(std::move(context)), Events(std::move(events)), device_(std::move(device)) {
  // A new state starts from the same cleared state that fault() returns a connection to.
  clearConnection();
}

MySQLConnectionState::~MySQLConnectionState() {
  // Only a state recorded as listed leaves the watermark registry.
  if (watermarkListed_.load(std::memory_order_acquire)) context_.watermarks->Leave(this, watermarkMember());
}

tcp::sniffer::TcpConnectionHandlerFactory MySQLHandlerFactory(std::shared_ptr<query::QueryEventQueue> events,
                                                              DecoderContext context, std::string device) {
  // The lambda is not mutable, so each call builds a new state from copies of the captured queue,
  // context and device.
  return [events = std::move(events), context = std::move(context), device = std::move(device)] {
    return std::make_unique<MySQLConnectionState>(events, context, device);
  };
}

void MySQLConnectionState::fault(const char* where, const std::exception& e) {
  Debugf("mysql decoder fault in {} on device {} from {} (cxn {}): {}", where, device_, origin,
         connectionId, e.what());
  // After logging, the whole connection is cleared so the next bytes are decoded from idle.
  clearConnection();
}

// The resets and the event emission live in emission.cc.

void MySQLConnectionState::setProtocolEventFields() {
  // Protocol-level commands report the command's own text and query ID instead of SQL.
  queryDigest = std::string(CommandText(command));
  queryID = CommandQueryID(command);
  digestTruncated = false;
  queryAction = "query";
  queryVerb = "protocol";
}

// ---- handler operations ----

void MySQLConnectionState::OnClear() { clearConnection(); }

void MySQLConnectionState::OnReset() {
  // While cycles are being skipped the state is kept, so that response() can count them down.
  if (skipCycles != 0) return;
  try {
    resetConnection();
  } catch (const std::exception& e) {
    fault("OnReset", e);
  }
}

DecoderResponse MySQLConnectionState::OnRequest(PacketTime ts, TcpReader& reader) {
  try {
    return request(ts, reader);
  } catch (const std::exception& e) {
    // The bytes are reported consumed, so the capture layer does not hand the same bytes back
    // after the clear.
    fault("OnRequest", e);
    return DecoderResponse::kConsumed;
  }
}

DecoderResponse MySQLConnectionState::OnResponse(PacketTime ts, TcpReader& reader) {
  try {
    return response(ts, reader);
  } catch (const std::exception& e) {
    fault("OnResponse", e);
    return DecoderResponse::kConsumed;
  }
}

// ---- requests ----

DecoderResponse MySQLConnectionState::request(PacketTime ts, TcpReader& reader) {
  // rp starts on the capture reader and, once a whole compressed run is extracted, points at zr
  // over the inflated bytes. The `rp == &reader` test below keeps a second extraction from running
  // on bytes that are already plain.
  TcpReader* rp = &reader;
  tcpStream zRequest;  // inflated request frames, compressed protocol only
  TcpReader zr;
  // A COM_STMT_CLOSE may be followed by pipelined requests in the same
  // bytes; each pass decodes one request, the loop takes the next.
  for (;;) {
    TcpReader& r = *rp;
    if (skipCycles != 0) {
      Debugln("OnRequest skipped skipCycles");
      return DecoderResponse::kConsumed;
    }
    // Bytes after a complete request are absorbed until its response has been decoded and reset.
    if (state == TS::kRequestComplete) return DecoderResponse::kConsumed;
    if (state == TS::kResponseStarted || state == TS::kResponseComplete) {
      // Thrown on purpose: OnRequest catches it and clears the connection through fault().
      throw std::logic_error("OnRequest without OnReset");
    }
    if (origin.empty() && r.Stream() && !r.Stream()->packets.empty()) {
      // The source of the first captured request packet is taken as the connection's origin.
      origin = r.Stream()->packets.front().GetSrc();
      Debugln("Request Origin:", origin, "for", connectionId);
    }
    // Before the handshake is over, bytes that are no MySQL packet may be
    // TLS records: a connection that starts encrypted cannot be followed.
    if (handshakeState != MySQLHandshakeState::kPast && state == TS::kIdle && !HasPacket(r)) {
      // Probes a copy of the reader for up to 1024 TLS records: a result of 2 stops tracking, 0
      // ends the scan, and any other value repeats the probe.
      TcpReader t = r;
      for (int i = 0; i < 1024; ++i) {
        int ssl = _isSslPacket(t);
        if (ssl == 2) return DecoderResponse::kStopTracking;
        if (ssl == 0) break;
      }
      Debugln("No packet, ignoring");
      return DecoderResponse::kIncomplete;
    }
    // Compression is probed only on raw capture bytes, and only when it is already known or could
    // have been negotiated: protocol unknown, handshake over, support enabled.
    if (rp == &reader &&
        (protocol == MySQLProtocol::kCompressed ||
         (protocol == MySQLProtocol::kUnknown && handshakeState == MySQLHandshakeState::kPast &&
          settings().compressionSupport))) {
      int code = ExtractCompressedPacket(r, inflater_, &zRequest);
      if (code == kZWhole) {
        protocol = MySQLProtocol::kCompressed;
        zr = TcpReader(&zRequest);
        rp = &zr;
        continue;
      }
      // On a known compressed connection anything short of a whole run is waited for.
      if (protocol == MySQLProtocol::kCompressed) return DecoderResponse::kIncomplete;
      // An implausible or undecodable frame settles an unknown connection as plain. kZIncomplete
      // and kZUnreadable leave it unknown and fall through to plain decoding of the same bytes.
      if (code == kZNotCompressed) protocol = MySQLProtocol::kPlain;
      // A zlib frame did inflate, so the connection is compressed even though the run is not whole
      // yet.
      if (code == kZCompressed) {
        protocol = MySQLProtocol::kCompressed;
        return DecoderResponse::kIncomplete;
      }
    }
    if (handshakeState != MySQLHandshakeState::kPast && state == TS::kIdle) {
      // Before the handshake is known to be over, a request is first tried as a login; a
      // recognised one completes at once as kInitDb, with the decode position reset for its
      // response.
      LoginOutcome login = handleSpeculativeInitDb(*this, r);
      if (login.recognised) {
        handshakeState = MySQLHandshakeState::kPast;
        command = Cmd::kInitDb;
        requestTimestamp = ts;
        state = TS::kRequestComplete;
        decodeState = DS::kStart;
        decodeOffset.Reset();
        return login.ssl ? DecoderResponse::kStopTracking : DecoderResponse::kConsumed;
      }
      // A greeting was seen but this is no login, so the handshake is taken as over.
      if (handshakeState == MySQLHandshakeState::kGreetingSeen) {
        handshakeState = MySQLHandshakeState::kPast;
      }
    }
    if (command == Cmd::kNone) {
      // While a change-user is pending, a request with exactly 24 readable bytes is taken as its
      // second part rather than as a new command.
      if (!changeUser.empty() && r.PayloadStats().readableBytes == 24) {
        command = Cmd::kChangeUser;
        Debugln("Assuming it's COM_CHANGE_USER's 2nd request");
      } else {
        changeUser.clear();
        uint8_t c;
        // Without a readable command byte nothing is recorded, and the next call retries from
        // scratch.
        if (PeekPktCommand(r, &c) != Errc::kOk) return DecoderResponse::kIncomplete;
        command = static_cast<Cmd>(c);
      }
      state = TS::kRequestStarted;
      requestTimestamp = ts;
    }
    if (command == Cmd::kStmtClose) {
      // A close gets no reply, so a client may pipeline its next request
      // behind it: decode that one too, in the same call.
      DecoderResponse res = stmtClose(ts, r);
      // stmtClose returns kIncomplete only when bytes remain behind the close. Those are decoded
      // in the next pass after the consumed packets are dropped.
      if (res != DecoderResponse::kIncomplete || r.PayloadStats().readableBytes == 0) return res;
      r.DropConsumedPackets();
      continue;
    }
    DecoderResponse res = dispatchCommand(r);
    if (res != DecoderResponse::kIncomplete) return res;
    // kIncomplete with the request complete: the response walk is primed to start from the first
    // response byte.
    if (state == TS::kRequestComplete) {
      decodeState = DS::kStart;
      decodeOffset.Reset();
      return DecoderResponse::kConsumed;
    }
    return DecoderResponse::kIncomplete;
  }
}

// Handles one command; kIncomplete means "go on with the common ending"
// (the state tells whether the request is complete).
DecoderResponse MySQLConnectionState::dispatchCommand(TcpReader& r) {
  switch (command) {
    case Cmd::kQuit: {
      // A QUIT is exactly one payload byte; anything else is not counted as a command.
      auto len = WholePacketLen(r);
      if (len && *len == 1) {
        setProtocolEventFields();
        responseTimestamp = requestTimestamp + kOneMicro;
        sendEventOneShot();
      } else {
        command = Cmd::kNone;
      }
      state = TS::kRequestComplete;
      return DecoderResponse::kIncomplete;
    }
    case Cmd::kInitDb: {
      LoginOutcome o = handleRealInitDb(*this, r);
      // An unrecognised init-db also drops pending user and database changes and the
      // EOF-deprecation flag.
      if (!o.recognised) {
        changeUser.clear();
        changeDatabase.clear();
        deprecateResultEOF = false;
        command = Cmd::kNone;
      }
      state = TS::kRequestComplete;
      if (o.ssl) return DecoderResponse::kStopTracking;
      return DecoderResponse::kIncomplete;
    }
    case Cmd::kQuery:
    case Cmd::kStmtPrepare: {
      queryAction = command == Cmd::kQuery ? "query" : "prepare";
      // A query that cannot be decoded resets the connection and swallows the bytes.
      if (!handleQuery(*this, r)) {
        resetConnection();
        return DecoderResponse::kConsumed;
      }
      return DecoderResponse::kIncomplete;
    }
    case Cmd::kChangeUser: {
      if (handleChangeUser(*this, r)) {
        setProtocolEventFields();
      } else {
        changeUser.clear();
        changeDatabase.clear();
        command = Cmd::kNone;
      }
      state = TS::kRequestComplete;
      return DecoderResponse::kIncomplete;
    }
    case Cmd::kStmtExecute: {
      Errc e = handleExecute(*this, r);
      if (e == Errc::kOk) {
        state = TS::kRequestComplete;
        return DecoderResponse::kIncomplete;
      }
      // kEndOfInput leaves the state as it is so the call can be repeated with more bytes; any
      // other error soft-resets and consumes.
      if (e == Errc::kEndOfInput) return DecoderResponse::kIncomplete;
      Debugln("COM_STMT_EXECUTE req", ErrorText(e));
      softResetConnection();
      state = TS::kRequestComplete;
      return DecoderResponse::kConsumed;
    }
    case Cmd::kStmtSendLongData: {
      // At 7 or more the packet is taken as long data, which gets no reply: the command's fields
      // are set and the connection reset here, with no response decoded.
      if (SkipPacket(r) >= 7) {
        setProtocolEventFields();
        responseTimestamp = requestTimestamp + kOneMicro;
        resetConnection();
        return DecoderResponse::kConsumed;
      }
      command = Cmd::kNone;
      state = TS::kRequestComplete;
      return DecoderResponse::kIncomplete;
    }
    default: {
      // Only commands isAdminCommand accepts get protocol event fields; others are dropped as
      // kNone.
      if (isAdminCommand(command, r)) {
        setProtocolEventFields();
      } else {
        command = Cmd::kNone;
      }
      state = TS::kRequestComplete;
      return DecoderResponse::kIncomplete;
    }
  }
}

DecoderResponse MySQLConnectionState::stmtClose(PacketTime ts, TcpReader& r) {
  uint32_t id = 0;
  // A close that cannot be decoded soft-resets the connection and consumes its bytes.
  Errc e = extractPrepstmtCloseRequest(r, &id);
  if (e != Errc::kOk) {
    Debugln("cxn", connectionId, "extractPrepstmtCloseRequest failed:", ErrorText(e));
    softResetConnection();
    state = TS::kRequestComplete;
    return DecoderResponse::kConsumed;
  }
  queryAction = "close";
  state = TS::kRequestComplete;
  // A decoded close shows the bytes are plain packets, which settles an unknown protocol.
  if (protocol == MySQLProtocol::kUnknown) protocol = MySQLProtocol::kPlain;
  // The ID is resolved before lookup and removal, so both act on the same entry.
  const uint32_t resolved = preparedStmts.Resolve(id);
  if (StmtInfo* entry = preparedStmts.Find(resolved)) {
    auto e = directEvent(ts, entry->statement.ID, "close", "deallocate");
    preparedStmts.Remove(resolved);
    Debugln("cxn", connectionId, "closing prepared statement", id);
    sendEvent(std::move(e));
  } else {
    Debugln("cxn", connectionId, "closing unknown prepared statement", id);
  }
  // A close gets no reply, so the connection is reset here instead of after a response.
  resetConnection();
  const uint32_t left = r.PayloadStats().readableBytes;
  if (left > 0) {
    Debugln("bytes remaining after consuming COM_STMT_CLOSE", left);
    return DecoderResponse::kIncomplete;  // the caller decodes the rest
  }
  return DecoderResponse::kConsumed;
}

// ---- responses ----

void MySQLConnectionState::greeting(PacketTime ts, TcpReader& r) {
  Greeting g = ExtractWelcomePacket(r);
  // The connection ID is kept even when the packet turns out to be no welcome.
  connectionId = g.connectionId;
  if (g.type == MySQLHandshakeType::kNone) {
    Debugln("First connection packet wasn't a welcome, discarding");
    return;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ts.time_since_epoch()).count();
  // Only a positive seconds count replaces connectionTs.
  if (secs > 0) connectionTs = uint32_t(secs);
  switch (g.type) {
    // A v9 greeting moves the handshake straight to kPast; a v10 greeting waits for the login in
    // kGreetingSeen.
    case MySQLHandshakeType::kV9: handshakeState = MySQLHandshakeState::kPast; break;
    case MySQLHandshakeType::kV10: handshakeState = MySQLHandshakeState::kGreetingSeen; break;
    default: {
      std::string client;
      // The client is the destination of the first server packet; a rejected welcome is reported
      // and the connection cleared.
      if (r.Stream() && !r.Stream()->packets.empty()) client = r.Stream()->packets.front().GetDst();
      handleWelcomeRejection(*this, ts, client, g.type);
      clearConnection();
      Debugln("Connection blocked");
      return;
    }
  }
  Debugln("Received a version", int(g.type), "welcome packet with connection_id", connectionId);
  if (g.ssl) runtime().markServerSeenWithTLS();
}

void MySQLConnectionState::dropCompressedResponse() {
  // Discards every inflated packet and rebinds zReader_ to the emptied stream, so no old position
  // survives; zConsumed_ returns to 0.
  zStream_.packets.clear();
  zReader_ = TcpReader(&zStream_);
  zConsumed_ = 0;
  zActive_ = false;
}

TcpReader* MySQLConnectionState::responseReader(TcpReader& capture) {
  if (protocol != MySQLProtocol::kCompressed) return &capture;
  // The first call of a compressed response starts from an empty inflated stream.
  if (!zActive_) {
    dropCompressedResponse();
    zActive_ = true;
  }
  TcpReader cap = capture;
  // zConsumed_ is where the next uninflated capture byte lies, so the copy seeks past frames
  // inflated in earlier calls.
  if (zConsumed_ > 0 && !cap.Seek(int64_t(zConsumed_), kSeekStart).ok()) {
    // The stream no longer holds what was inflated: start the response over.
    dropCompressedResponse();
    zActive_ = true;
    // Starting over means the walk position into zStream_ is no longer valid either.
    decodeState = DS::kStart;
    decodeOffset.Reset();
    cap = capture;
  }
  const uint64_t held = HeldBytes(zStream_);
  // The budget is the bound less what is already held, floored at 0: with a bound of 33554430 and
  // 33554000 held, 430 bytes may still be inflated.
  uint64_t budget = held < kMaxInflatedPerMessage ? kMaxInflatedPerMessage - held : 0;
  ZWalk w = TakeCompressedFrames(cap, inflater_, zStream_, &budget);
  if (w.frames > 0) {
    // Release the capture packets whose bytes are all inflated now; what
    // is left starts inside the first remaining packet.
    cap.DropConsumedPackets();
    zConsumed_ = BytesBefore(cap);
  }
  // A refused frame once the bound is reached ends this response; the event is still sent with
  // what was decoded.
  if (w.code == kZNotCompressed && HeldBytes(zStream_) >= kMaxInflatedPerMessage) {
    Debugln("compressed response exceeds the inflation bound, stop parsing this response");
    state = TS::kResponseComplete;
  }
  // Nothing inflated yet gives nullptr, and response() waits for more bytes.
  if (zStream_.packets.empty()) return nullptr;
  return &zReader_;
}

DecoderResponse MySQLConnectionState::response(PacketTime ts, TcpReader& reader) {
  // Completed responses, responses to dropped commands and skipped cycles are consumed. skipCycles
  // counts down one per call, and only the call that finds it at 1 goes on to decode: 3 consumes
  // twice, then decodes with 0 left.
  if (state == TS::kResponseComplete || (command == Cmd::kNone && state != TS::kIdle) ||
      skipCycles != 0) {
    handshakeState = MySQLHandshakeState::kPast;
    if (skipCycles == 0) {
      Debugln("OnResponse skipped state/command");
      return DecoderResponse::kConsumed;
    }
    const uint8_t was = skipCycles--;
    if (was != 1) {
      Debugln("OnResponse skipped skipCycles");
      return DecoderResponse::kConsumed;
    }
  }
  // A response that is so far exactly one plausible packet header (payload length 1 to
  // kMaxPayload) is waited on rather than decoded without its payload.
  if (decodeOffset.AtStart()) {
    uint8_t h[kPacketHeaderLen];
    const auto stats = reader.PayloadStats();
    if (stats.readableBytes == kPacketHeaderLen && reader.Peek(h).ok()) {
      const uint32_t len = HeaderPayloadLen(h);
      if (len >= 1 && len <= kMaxPayload) return DecoderResponse::kIncomplete;
    }
  }
  // The first server bytes of a fresh connection are the greeting.
  if (state == TS::kIdle && handshakeState == MySQLHandshakeState::kNothing) {
    greeting(ts, reader);
    return DecoderResponse::kConsumed;
  }
  handshakeState = MySQLHandshakeState::kPast;
  if (state != TS::kResponseComplete) {
    // The first call of a response stamps its time and drops any leftover inflated bytes. In a
    // multi-statement response each further result restamps the time instead.
    if (state != TS::kResponseStarted) {
      state = TS::kResponseStarted;
      awaitingReply_ = false;
      responseTimestamp = ts;
      dropCompressedResponse();
    } else if (hasMultiStatement) {
      responseTimestamp = ts;
      hasMultiStatement = false;
    }
    TcpReader* rp = responseReader(reader);
    if (rp == nullptr) return DecoderResponse::kIncomplete;
    // responseReader may have ended the response at the inflation bound.
    if (state != TS::kResponseComplete) {
      TcpReader& r = *rp;
      switch (command) {
        case Cmd::kInitDb:
          handleInitDbResponse(*this, r);
          // The init-db response completes unless its handler asked for cycles to be skipped.
          if (skipCycles == 0) state = TS::kResponseComplete;
          break;
        case Cmd::kQuery:
        case Cmd::kStmtExecute:
          handleQueryResponse(ts, r);
          break;
        case Cmd::kChangeUser:
          handleChangeUserResponse(*this, r);
          state = TS::kResponseComplete;
          break;
        case Cmd::kStmtPrepare: {
          Errc e = handlePrepareResponse(*this, r);
          // kEndOfInput waits for more bytes; any other result, error or not, ends the response.
          if (e != Errc::kEndOfInput) {
            if (e != Errc::kOk) Debugln("COM_STMT_PREPARE rsp", ErrorText(e));
            state = TS::kResponseComplete;
          }
          break;
        }
        case Cmd::kResetConnection:
          // A reset connection forgets the session's pending changes, prepared statements and
          // skips.
          changeUser.clear();
          changeDatabase.clear();
          deprecateResultEOF = false;
          preparedStmts.Clear();
          skipCycles = 0;
          digestFlags = startFlags();
          state = TS::kResponseComplete;
          break;
        default:
          state = TS::kResponseComplete;
          break;
      }
    }
  }
  if (state != TS::kResponseComplete) return DecoderResponse::kIncomplete;
  // The event goes out once per response, then the walk position and inflated bytes are cleared
  // for the next command.
  sendEventOneShot();
  decodeState = DS::kStart;
  decodeOffset.Reset();
  dropCompressedResponse();
  return DecoderResponse::kConsumed;
}

// ---- the response walk ----

bool MySQLConnectionState::handleOkResponse(TcpReader& r, bool* moreResults) {
  okPacket ok;
  Errc e = ExtractOkPacket(r, &ok);
  if (e != Errc::kOk) {
    Debugln(">>> Error extracting ok packet", ErrorText(e));
    return false;
  }
  // A pending database change applies only when the statement's verb is "use" and it got an OK.
  if (!changeDatabase.empty() && queryVerb == "use") {
    database = changeDatabase;
    changeDatabase.clear();
  }
  // Warnings and affected rows add up over every result of a multi-result response.
  queryWarnings += ok.warnings;
  queryFlags |= ok.statusFlags & kQueryFlagsMask;
  queryAffectedRows += ok.rowsAffected;
  *moreResults = (ok.statusFlags & kServerMoreResultsExists) != 0;
  if (!*moreResults) state = TS::kResponseComplete;
  return true;
}

void MySQLConnectionState::handleErrResponse(TcpReader& r) {
  errPacket err;
  Errc e = ExtractErrPacket(r, &err, &errScratch_);
  if (e != Errc::kOk) {
    Debugln(">>> Error extracting error packet", ErrorText(e));
    return;
  }
  queryError = err.code;
  state = TS::kResponseComplete;
}

// Resumes the walk at decodeOffset, checked against the stream first. save() releases consumed
// packets so a resumed walk never re-reads them. After kMaxWalkSteps the call returns with the
// state unfinished and the next call continues from the saved position.
void MySQLConnectionState::handleQueryResponse(PacketTime ts, TcpReader& r) {
  validateStream(*r.Stream(), decodeOffset);
  r.SetOffset(decodeOffset);
  // Saves the walk position and releases the packets it has consumed.
  auto save = [&] {
    r.DropConsumedPackets();
    decodeOffset = r.GetOffset();
  };
  for (int step = 0; step < kMaxWalkSteps; ++step) {
    switch (decodeState) {
      case DS::kStart: {
        // Checked before skipping, since skipping moves past the reports.
        const bool progress = IsProgressReport(r);
        if (!SkipProgressReports(r)) {
          save();
          return;
        }
        save();
        MySQLPacketType type;
        if (PeekPktType(r, &type) != Errc::kOk) {
          // Only reports so far: the next call must restamp the response time when the real reply
          // arrives.
          if (progress) awaitingReply_ = true;
          return;
        }
        // Progress reports come before the statement has finished; its
        // latency runs to the real reply.
        if (awaitingReply_ || progress) responseTimestamp = ts;
        awaitingReply_ = false;
        hasMultiStatement = false;
        switch (type) {
          case MySQLPacketType::kOk: {
            bool more = false;
            if (handleOkResponse(r, &more) && more) {
              save();
              hasMultiStatement = true;
              // The loop continues with decodeState still kStart, on the next result.
              continue;  // the next result follows in the same response
            }
            decodeState = DS::kDone;
            break;
          }
          case MySQLPacketType::kOther:
            decodeState = DS::kColumns;
            break;
          case MySQLPacketType::kErr:
            handleErrResponse(r);
            decodeState = DS::kDone;
            break;
          case MySQLPacketType::kLocalInfile:
          // A local-infile request or a bare EOF ends the response without further walking.
          case MySQLPacketType::kEof:
            state = TS::kResponseComplete;
            return;
        }
        break;
      }
      case DS::kColumns: {
        // The column-count packet is read whole: MariaDB clients that cache
        // metadata get one more byte behind the count, telling whether the
        // column definitions follow at all.
        TcpReader t = r;
        // Header plus up to 10 payload bytes: a length-encoded count of up to 9 bytes and the
        // MariaDB metadata flag byte.
        uint8_t buf[kPacketHeaderLen + 10];
        auto len = WholePacketLen(t);
        if (!len) return;
        // A column-count packet of 0 bytes or more than 10 is taken as a format this walk does not
        // follow.
        if (*len < 1 || *len > 10) {
          Debugln("unexpected format, stop parsing this response");
          state = TS::kResponseComplete;
          return;
        }
        t.Peek(std::span(buf, kPacketHeaderLen + *len));
        ByteCursor c{std::span<const uint8_t>(buf + kPacketHeaderLen, *len)};
        auto columns = c.LenEnc();
        bool metadata = true;
        // Exactly one byte behind the count is the metadata flag; 0 means no column definitions
        // follow.
        if (columns && c.remaining() == 1) {
          metadata = c.bytes[c.pos] != 0;
        } else if (!columns || c.remaining() != 0) {
          Debugln("unexpected format, stop parsing this response");
          state = TS::kResponseComplete;
          return;
        }
        // The whole header stage is walked on the copy t, so if any part is incomplete r stays on
        // the count packet and the stage is retried from there.
        SkipPacket(t);
        if (metadata && SkipPackets(t, *columns) != Errc::kOk) {
          Debugln("incomplete packet, skipping");
          return;
        }
        // Without EOF deprecation the definitions end in EOF; when metadata was omitted, a non-EOF
        // packet next is accepted as the first row.
        if (!deprecateResultEOF) {
          MySQLPacketType type;
          if (PeekPktType(t, &type) != Errc::kOk) return;
          if (type == MySQLPacketType::kEof) {
            eofPacket eof;
            if (ExtractEofPacket(t, &eof) != Errc::kOk) return;
            queryWarnings += eof.warnings;
            queryFlags |= eof.statusFlags & kQueryFlagsMask;
          } else if (metadata) {
            Debugln("unexpected format, stop parsing this response");
            state = TS::kResponseComplete;
            return;
          }
        }
        // r advances only once the full stage (count, definitions, EOF) was readable.
        r = t;
        decodeState = DS::kRows;
        save();
        break;
      }
      case DS::kRows: {
        // The row count feeds only the debug lines.
        uint64_t rows = 0;
        for (;;) {
          if (!SkipProgressReports(r)) {
            save();
            return;
          }
          uint8_t first;
          if (RawPeekPktType(r, &first) != Errc::kOk) {
            Debugln("skipping", rows, "EOF");
            save();
            return;
          }
          // Under CLIENT_DEPRECATE_EOF a result set ends with an OK packet
          // whose header byte is 0xFE; a text row cannot start with 0xFE
          // unless it is longer than any packet followed here.
          const bool end = first == 0xFE &&
                           (deprecateResultEOF || [&] {
                             // Without EOF deprecation, a 0xFE byte ends the rows only when
                             // PeekPktType classifies the packet as EOF.
                             MySQLPacketType t;
                             return PeekPktType(r, &t) == Errc::kOk && t == MySQLPacketType::kEof;
                           }());
          // 0xFF starts an ERR packet, which ends the rows as well.
          if (end || first == 0xFF) break;
          if (!HasPacket(r)) {
            Debugln("seen", rows, "rows, but more coming");
            save();
            return;
          }
          SkipPacket(r);
          ++rows;
          // Saving after each row releases it, so a later call does not walk it again.
          save();
        }
        uint8_t first;
        // The loop only breaks on 0xFE or 0xFF, so the byte is peeked again to tell which.
        RawPeekPktType(r, &first);
        if (first == 0xFF) {
          errPacket err;
          if (ExtractErrPacket(r, &err, &errScratch_) == Errc::kOk) {
            queryError = err.code;
            Debugln("ERR packet while receiving rows", err.code);
          } else if (!HasPacket(r)) {
            return;
          } else {
            Debugln(">>> Error extracting error packet");
          }
          decodeState = DS::kDone;
          break;
        }
        uint16_t status = 0;
        if (deprecateResultEOF) {
          okPacket ok;
          if (ExtractResultEndOkPacket(r, &ok) != Errc::kOk) {
            // An incomplete end packet is waited for; a whole one that will not decode ends the
            // response.
            if (!HasPacket(r)) return;
            decodeState = DS::kDone;
            break;
          }
          queryWarnings += ok.warnings;
          status = ok.statusFlags;
          queryAffectedRows += ok.rowsAffected;
        } else {
          eofPacket eof;
          if (ExtractEofPacket(r, &eof) != Errc::kOk) {
            if (!HasPacket(r)) return;
            decodeState = DS::kDone;
            break;
          }
          queryWarnings += eof.warnings;
          status = eof.statusFlags;
        }
        queryFlags |= status & kQueryFlagsMask;
        // Without SERVER_MORE_RESULTS_EXISTS this result set was the last.
        if ((status & kServerMoreResultsExists) == 0) {
          decodeState = DS::kDone;
          break;
        }
        Debugln("EOF - SERVER_MORE_RESULTS_EXISTS.");
        // The next result may be another result set or the final OK (of a
        // CALL), so the walk starts over on it.
        decodeState = DS::kStart;
        hasMultiStatement = true;
        save();
        break;
      }
      case DS::kDone:
        state = TS::kResponseComplete;
        return;
    }
    // kDone completes the response at once rather than after another step.
    if (decodeState == DS::kDone) {
      state = TS::kResponseComplete;
      return;
    }
  }
}

}  // namespace zq::agents::proto::mysql
