#include "agents/proto/mysql/session/connection_state.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/query_id.h"

namespace zq::agents::proto::mysql {

namespace {

using tcp::stream::kSeekCurrent;
using tcp::stream::kSeekStart;
using Cmd = MySQLProtocolCommand;
using TS = MySQLTransactionState;
using DS = MySQLDecodeState;

constexpr std::chrono::microseconds kOneMicro{1};

// Whether the bytes are exactly one protocol-9 or -10 greeting.
bool IsGreeting(const TcpReader& r) {
  TcpReader t = r;
  auto len = WholePacketLen(t);
  if (!len || *len > 1024) return false;
  uint8_t first;
  if (RawPeekPktType(t, &first) != Errc::kOk || (first != 9 && first != 10)) return false;
  Greeting g = ExtractWelcomePacket(t);
  return (g.type == MySQLHandshakeType::kV9 || g.type == MySQLHandshakeType::kV10) &&
         t.PayloadStats().readableBytes == 0;
}

}  // namespace

MySQLConnectionState::MySQLConnectionState(std::shared_ptr<EventSink> sink, DecoderContext context,
                                           std::string device)
    : context_(std::move(context)),
      sink_(sink ? std::move(sink) : std::make_shared<QueueSink>(nullptr)),
      device_(std::move(device)) {
  clearConnection();
}

MySQLConnectionState::~MySQLConnectionState() {
  if (watermarkListed_.load(std::memory_order_acquire)) context_.watermarks->Leave(this, watermarkMember());
}

tcp::stream::TcpConnectionHandlerFactory MySQLHandlerFactory(std::shared_ptr<EventSink> sink, DecoderContext context,
                                                              std::string device) {
  return [sink = std::move(sink), context = std::move(context), device = std::move(device)] {
    return std::make_unique<MySQLConnectionState>(sink, context, device);
  };
}

void MySQLConnectionState::fault(const char* where, const std::exception& e) {
  Debugf("mysql decoder fault in {} on device {} from {} (cxn {}): {}", where, device_, identity_.origin(),
         identity_.connectionId(), e.what());
  clearConnection();
  dropHeldBytes();
}

// The resets and the event emission live in emission.cc.

// "Debug OnRequest" / "Debug OnResponse": query id, capture time, current
// time, action and command of a cycle whose query id is debugged.
void MySQLConnectionState::debugLine(std::string_view what, PacketTime ts) const {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  Infof("{} {:016x} {} {} {} {}", what, queryID, ts.time_since_epoch().count(), now.time_since_epoch().count(),
        queryAction, CommandText(command));
}

void MySQLConnectionState::setProtocolEventFields() {
  queryDigest = std::string(CommandText(command));
  queryID = CommandQueryID(command);
  digestTruncated = false;
  queryAction = "query";
  queryVerb = "protocol";
}

// ---- handler operations ----

void MySQLConnectionState::OnClear() {
  try {
    // Requests still queued were sent: each gets its event.
    for (int i = 0; i < kMaxPipelineTurns && startPipelined(); ++i) {
    }
  } catch (const std::exception& e) {
    fault("OnClear", e);
  }
  clearConnection();
  startFresh();
}

// A connection that ends, or a new one on the same key, is followed from
// scratch: the protocol (compressed or not) is the new connection's own.
void MySQLConnectionState::startFresh() {
  protocol_.ForgetCompression();
  dropCompressedResponse();
  dropHeldBytes();
}

// Queued requests and the counts of bytes to step over belong to the
// exchange they came with.
void MySQLConnectionState::dropHeldBytes() {
  zRequestCut_ = false;
  skips_.DropBytes();
  requestResume_ = 0;
  dropPipelined();
}

void MySQLConnectionState::OnReset() {
  if (skips_.passingAuthReplies()) return;
  try {
    // Queued requests whose responses never came were still sent: each
    // gets its event (bounded: every turn consumes queued bytes).
    for (int i = 0; i < kMaxPipelineTurns && startPipelined(); ++i) {
    }
    resetConnection();
    dropCompressedResponse();
    skips_.DropBytes();
    zRequestCut_ = false;
  } catch (const std::exception& e) {
    fault("OnReset", e);
  }
}

DecoderResponse MySQLConnectionState::OnRequest(PacketTime ts, TcpReader& reader) {
  try {
    const DecoderResponse res = request(ts, reader);
    if (res != DecoderResponse::kIncomplete) requestResume_ = 0;
    return res;
  } catch (const std::exception& e) {
    requestResume_ = 0;
    fault("OnRequest", e);
    return DecoderResponse::kConsumed;
  }
}

DecoderResponse MySQLConnectionState::OnResponse(PacketTime ts, TcpReader& reader) {
  zRequestCut_ = false;
  try {
    const DecoderResponse res = response(ts, reader);
    if (res == DecoderResponse::kIncomplete && reader.Stream() != nullptr && reader.Stream()->full) {
      return giveUpResponse();
    }
    return res;
  } catch (const std::exception& e) {
    fault("OnResponse", e);
    return DecoderResponse::kConsumed;
  }
}

DecoderResponse MySQLConnectionState::giveUpResponse() {
  Debugln("response over the stream length limit, stop parsing this response");
  // Requests queued behind it can no longer be paired with their replies:
  // each still gets its event.
  for (int i = 0; i < kMaxPipelineTurns && startPipelined(); ++i) {
  }
  resetConnection();
  dropCompressedResponse();
  skips_.DropResponseBytes();
  // The rest of this response is skipped until the next request.
  state.ResponseComplete();
  return DecoderResponse::kConsumed;
}

// ---- requests ----

// A request is decoded in named steps, in this order: the capture bytes
// are taken up where an earlier call left them (resumeRequest), a request
// that has to wait behind the cycle in flight is queued (holdBehindCycle),
// a connection that starts encrypted is let go (probeTls), compressed
// frames are inflated (inflateRequest), the first client packet is tried as
// a login (tryLogin), the command is read (beginCommand) and decoded
// (decodeCommand), and the request's end decides what follows
// (nextRequestBehind, endRequest).
DecoderResponse MySQLConnectionState::request(PacketTime ts, TcpReader& reader) {
  // The rest of a compressed request too long to inflate: its beginning
  // was decoded, the rest is stepped over until the server answers.
  if (zRequestCut_) return DecoderResponse::kConsumed;
  TcpReader* rp = &reader;
  tcpStream zRequest;  // inflated request frames, compressed protocol only
  TcpReader zr;
  zRequestFrames_ = nullptr;
  if (!queue_.Decoding()) {
    if (auto res = resumeRequest(reader)) return *res;
  }
  // A COM_STMT_CLOSE or COM_STMT_SEND_LONG_DATA gets no reply, so a client
  // may write its next request behind it: each pass decodes one request,
  // the loop takes the next.
  for (;;) {
    TcpReader& r = *rp;
    const bool capture = rp == &reader;
    if (auto res = holdBehindCycle(r, capture)) return *res;
    noteOrigin(r);
    if (auto res = probeTls(r)) return *res;
    if (capture && !queue_.Decoding() && mayBeCompressed()) {
      const RequestFrames frames = inflateRequest(reader, zRequest);
      if (frames == RequestFrames::kWait) return DecoderResponse::kIncomplete;
      if (frames == RequestFrames::kInflated) {
        zr = TcpReader(&zRequest);
        rp = &zr;
        continue;
      }
    }
    if (!protocol_.handshakeDone() && state == TS::kIdle) {
      if (auto res = tryLogin(ts, r)) return *res;
    }
    if (command == Cmd::kNone) {
      if (auto res = beginCommand(ts, r)) return *res;
    }
    const Offset before = r.GetOffset();
    const Cmd was = command;
    const ExchangeStep step = decodeCommand(ts, r, before);
    if (nextRequestBehind(step, r, before)) {
      if (was != Cmd::kStmtClose) {
        Debugln("bytes remaining after consuming", CommandText(was), r.PayloadStats().readableBytes);
      }
      r.DropConsumedPackets();
      if (capture && !queue_.Decoding()) requestResume_ = r.PacketOffset();
      continue;
    }
    return endRequest(step, r);
  }
}

std::optional<DecoderResponse> MySQLConnectionState::resumeRequest(TcpReader& reader) {
  // A message offered again: what was decoded of its first packet stays behind.
  if (requestResume_ != 0 && !(reader.GetOffset().AtStart() && reader.Seek(requestResume_, kSeekCurrent).ok())) {
    requestResume_ = 0;
  }
  // The rest of a long request: stepped over as it arrives, never buffered.
  // A statement of 16 MiB or more goes on in the query exchange, which
  // analyses it once its kept bytes are in.
  if (skips_.requestPending()) {
    const bool stepped = skips_.splitStatement() ? statements_.Resume(reader) : skips_.StepRequest(reader);
    if (!stepped) return DecoderResponse::kConsumed;
    if (reader.PayloadStats().readableBytes == 0) return DecoderResponse::kConsumed;
    reader.DropConsumedPackets();
    requestResume_ = reader.PacketOffset();
  }
  // Bytes that continue queued requests join them.
  if (!queue_.Empty() && !skips_.passingAuthReplies()) {
    if (queue_.Continues(reader) && state != TS::kRequestStarted) {
      if (protocol_.compressed()) {
        if (queueCompressed(reader) == DecoderResponse::kIncomplete) return DecoderResponse::kIncomplete;
      } else {
        queuePipelined(reader);
      }
      if (state == TS::kIdle) startPipelined();
      return DecoderResponse::kConsumed;
    }
    dropPipelined();
  }
  return std::nullopt;
}

std::optional<DecoderResponse> MySQLConnectionState::holdBehindCycle(TcpReader& r, bool capture) {
  if (skips_.passingAuthReplies()) {
    Debugln("OnRequest skipped skipCycles");
    return DecoderResponse::kConsumed;
  }
  if (state == TS::kRequestComplete) {
    // A request sent before the previous one's response waits for its
    // turn; bytes behind a request that was not followed (file data of
    // LOAD DATA LOCAL, say) are not requests.
    if (!queue_.Decoding() && command != Cmd::kNone) {
      if (protocol_.compressed() && capture) return queueCompressed(r);
      queuePipelined(r);
    }
    return DecoderResponse::kConsumed;
  }
  if (state == TS::kResponseStarted) {
    // The request crossed the response in flight on the wire (the client
    // sent it before it had all of it): it waits for its turn behind it.
    if (!queue_.Decoding()) {
      if (protocol_.compressed() && capture) return queueCompressed(r);
      queuePipelined(r);
    }
    return DecoderResponse::kConsumed;
  }
  // A request that crossed a response already walked to its end: that
  // exchange is over, this one begins.
  if (state == TS::kResponseComplete) resetConnection();
  return std::nullopt;
}

void MySQLConnectionState::noteOrigin(const TcpReader& r) {
  if (identity_.origin().empty() && r.Stream() && !r.Stream()->packets.empty()) {
    identity_.OriginSeen(r.Stream()->packets.front().GetSrc());
    Debugln("Request Origin:", identity_.origin(), "for", identity_.connectionId());
  }
}

std::optional<DecoderResponse> MySQLConnectionState::probeTls(const TcpReader& r) {
  // Before the handshake is over, bytes that are no MySQL packet may be
  // TLS records: a connection that starts encrypted cannot be followed.
  if (protocol_.handshakeDone() || state != TS::kIdle || HasPacket(r)) return std::nullopt;
  TcpReader t = r;
  for (int i = 0; i < 1024; ++i) {
    int ssl = _isSslPacket(t);
    if (ssl == 2) return DecoderResponse::kStopTracking;
    if (ssl == 0) break;
  }
  Debugln("No packet, ignoring");
  return DecoderResponse::kIncomplete;
}

bool MySQLConnectionState::mayBeCompressed() const {
  return protocol_.compressed() ||
         (protocol_.compressionUnknown() && protocol_.handshakeDone() && settings().compressionSupport);
}

MySQLConnectionState::RequestFrames MySQLConnectionState::inflateRequest(TcpReader& capture, tcpStream& frames) {
  const auto& pk = capture.Stream()->packets;
  if (capture.Ix() < pk.size()) {
    zRequestStart_ = pk[capture.Ix()].Seq + capture.PacketOffset();
    zRequestTime_ = pk[capture.Ix()].Timestamp;
  }
  bool cut = false;
  const bool full = capture.Stream()->full;
  const bool known = protocol_.compressed();
  const int code = ExtractCompressedPacket(capture, inflater_, &frames, known, full, known ? &cut : nullptr);
  if (code == kZWhole) {
    if (cut) {
      Debugln("compressed request exceeds the inflation bound, stepping over the rest of it");
      zRequestCut_ = true;
    }
    protocol_.CompressedSeen();
    zRequestFrames_ = &frames;
    zRequestEnd_ = pk.back().Seq + uint32_t(pk.back().Payload.size());
    return RequestFrames::kInflated;
  }
  if (protocol_.compressed()) return RequestFrames::kWait;
  if (code == kZNotCompressed) protocol_.PlainSeen();
  if (code == kZCompressed) {
    protocol_.CompressedSeen();
    return RequestFrames::kWait;
  }
  // The start of a frame (a client may write its header in a segment of
  // its own) and the start of a plain packet still to come look alike:
  // both wait, and the whole request tells. So does the start of a frame
  // that would hold a plain packet: a plausible header, or a stored one
  // too short to judge (its fifth byte, the plain command, is then 0,
  // which no client sends).
  if (code == kZIncomplete) {
    TcpReader t = capture;
    uint8_t first = 0;
    if (!HasPacket(capture) || ExtractZPacketHdr(t).cl != 0 ||
        (PeekPktCommand(capture, &first) == Errc::kOk && first == 0)) {
      return RequestFrames::kWait;
    }
  }
  return RequestFrames::kPlain;
}

std::optional<DecoderResponse> MySQLConnectionState::tryLogin(PacketTime ts, TcpReader& r) {
  const ExchangeStep login = logins_.handleSpeculativeInitDb(r);
  if (login != ExchangeStep::kDrop) {
    protocol_.EndHandshake();
    command = Cmd::kInitDb;
    requestTimestamp = ts;
    state.RequestComplete();
    decodeState = DS::kStart;
    decodeOffset.Reset();
    return login == ExchangeStep::kStopTracking ? DecoderResponse::kStopTracking : DecoderResponse::kConsumed;
  }
  protocol_.LoginMissed();
  return std::nullopt;
}

std::optional<DecoderResponse> MySQLConnectionState::beginCommand(PacketTime ts, TcpReader& r) {
  identity_.CommandBegun();
  uint8_t c;
  if (PeekPktCommand(r, &c) != Errc::kOk) return DecoderResponse::kIncomplete;
  command = static_cast<Cmd>(c);
  state.RequestStarted();
  requestTimestamp = ts;
  return std::nullopt;
}

ExchangeStep MySQLConnectionState::decodeCommand(PacketTime ts, TcpReader& r, const Offset& before) {
  const ExchangeStep step = dispatchCommand(ts, r);
  // Requests judged by a peek (admin commands, quit): the next request
  // starts behind their packet.
  if (state == TS::kRequestComplete && r.GetOffset() == before) SkipPacket(r);
  return step;
}

bool MySQLConnectionState::nextRequestBehind(ExchangeStep step, const TcpReader& r, const Offset& before) const {
  // The request needs no reply (or was dropped whole): the bytes behind it
  // are the client's next request.
  return (step == ExchangeStep::kTaken || step == ExchangeStep::kDrop) && state == TS::kIdle &&
         r.GetOffset() != before && r.PayloadStats().readableBytes > 0 && !skips_.requestPending();
}

DecoderResponse MySQLConnectionState::endRequest(ExchangeStep step, TcpReader& r) {
  switch (step) {
    case ExchangeStep::kNeedMore: return DecoderResponse::kIncomplete;
    case ExchangeStep::kTaken:
    case ExchangeStep::kDrop: return DecoderResponse::kConsumed;
    case ExchangeStep::kStopTracking: return DecoderResponse::kStopTracking;
    case ExchangeStep::kDone: break;
  }
  decodeState = DS::kStart;
  decodeOffset.Reset();
  // Requests written behind this one wait for their turn.
  if (!queue_.Decoding() && command != Cmd::kQuit && command != Cmd::kNone) queuePipelined(r);
  return DecoderResponse::kConsumed;
}

ExchangeStep MySQLConnectionState::dispatchCommand(PacketTime ts, TcpReader& r) {
  switch (command) {
    case Cmd::kQuit: return close_.Quit(r);
    case Cmd::kInitDb: return logins_.InitDbRequest(r);
    case Cmd::kQuery:
    case Cmd::kStmtPrepare: return statements_.Request(command, r);
    case Cmd::kChangeUser: return logins_.ChangeUserRequest(r);
    case Cmd::kStmtExecute: return executes_.handleExecute(r);
    case Cmd::kStmtSendLongData: return executes_.SendLongData(r);
    case Cmd::kStmtClose: return close_.Close(ts, r);
    default: return admin_.Request(command, r);
  }
}

// ---- the session's side of its exchanges' port ----

void CyclePort::RequestComplete() { session_->state.RequestComplete(); }
void CyclePort::ResponseComplete() { session_->state.ResponseComplete(); }
ExchangeStep CyclePort::Unfollowed() { return session_->unfollowedRequest(); }
void CyclePort::ProtocolEvent() { session_->setProtocolEventFields(); }
void CyclePort::EventAtOnce() {
  ProtocolEvent();
  ReplyAtOnce();
  session_->sendEventOneShot();
}
void CyclePort::ReplyAtOnce() { session_->responseTimestamp = session_->requestTimestamp + kOneMicro; }
PacketTime CyclePort::requestTime() const { return session_->requestTimestamp; }
void CyclePort::DebugRequest() { session_->debugLine("Debug OnRequest", session_->requestTimestamp); }
void CyclePort::UnknownStatement() { session_->setUnknownStatementFields(); }
const std::string& CyclePort::verb() const { return session_->queryVerb; }
void CyclePort::SetAction(std::string_view action) { session_->queryAction = action; }
void CyclePort::SendDirect(PacketTime ts, uint64_t queryID, std::string_view action, std::string_view verb,
                           std::string_view digest) {
  auto e = session_->directEvent(ts, queryID, action, std::string(verb));
  if (!digest.empty()) e->digest = std::string(digest);
  session_->sendEvent(std::move(e));
}
void CyclePort::SendLoginFailure(LoginEvent e) { session_->sendLoginFailure(e); }
void CyclePort::DropCompressedReply() { session_->dropCompressedResponse(); }
void CyclePort::ClearConnection() { session_->clearConnection(); }
void CyclePort::Reset() { session_->resetConnection(); }
void CyclePort::SoftReset() { session_->softResetConnection(); }

// A request the reply walk does not follow: its reply is stepped over.
ExchangeStep MySQLConnectionState::unfollowedRequest() {
  command = Cmd::kNone;
  state.RequestComplete();
  return ExchangeStep::kDone;
}

// ---- responses ----

void MySQLConnectionState::greeting(PacketTime ts, TcpReader& r) {
  Greeting g = ExtractWelcomePacket(r);
  identity_.GreetingSeen(g.connectionId);
  if (g.type == MySQLHandshakeType::kNone) {
    Debugln("First connection packet wasn't a welcome, discarding");
    return;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ts.time_since_epoch()).count();
  if (secs > 0) identity_.StartedAt(uint32_t(secs));
  switch (g.type) {
    case MySQLHandshakeType::kV9: protocol_.EndHandshake(); break;
    case MySQLHandshakeType::kV10: protocol_.GreetingAwaitsLogin(); break;
    default: {
      std::string client;
      if (r.Stream() && !r.Stream()->packets.empty()) client = r.Stream()->packets.front().GetDst();
      handleWelcomeRejection(ts, client, g.type);
      clearConnection();
      Debugln("Connection blocked");
      return;
    }
  }
  Debugln("Received a version", int(g.type), "welcome packet with connection_id", identity_.connectionId());
  if (g.ssl) runtime().markServerSeenWithTLS();
}

void MySQLConnectionState::handleWelcomeRejection(PacketTime ts, const std::string& client, MySQLHandshakeType type) {
  queryDigest = std::string(kLoginDigest);
  queryID = QueryIdOf(kLoginDigest);
  digestTruncated = false;
  queryAction = "query";
  queryVerb = "login";
  queryText = "LOGIN";
  identity_.HostRefused(client);
  // The refusal is an ERR packet in place of the greeting.
  TakeErr(errPacket{.code = uint16_t(type == MySQLHandshakeType::kHostNotAllowed ? 1130 : 1129)});
  sendLoginFailure(LoginEvent::kHostRefused);
  requestTimestamp = ts;
  responseTimestamp = ts + std::chrono::microseconds(1);
  command = MySQLProtocolCommand::kConnect;
  sendEventOneShot();
}

void MySQLConnectionState::dropCompressedResponse() { zReply_.Drop(); }

TcpReader* MySQLConnectionState::responseReader(TcpReader& capture) {
  if (!protocol_.compressed()) return &capture;
  const CompressedReply::Inflated in = zReply_.Inflate(capture, inflater_);
  if (in.restarted) {
    decodeState = DS::kStart;
    decodeOffset.Reset();
  }
  if (in.overBound) {
    Debugln("compressed response exceeds the inflation bound, stop parsing this response");
    state.ResponseComplete();
  }
  if (zReply_.Empty()) return nullptr;
  return &zReply_.Reader();
}

// The responses on a connection are taken in named steps: the bytes of a
// reply being stepped over are passed first (resumeResponse), then one
// reply after the other is walked (responseOnce). Responses to pipelined
// requests come back in request order, often in the same bytes: while the
// reply that ended has queued requests behind it (nextReplyFollows), the
// next one becomes the cycle and its reply is walked from where the last
// one ended, in the inflated frames held (nextCompressedReply) or in the
// capture bytes (nextPlainReply).
DecoderResponse MySQLConnectionState::response(PacketTime ts, TcpReader& reader) {
  if (skips_.responsePending() && !protocol_.compressed()) {
    if (auto res = resumeResponse(reader)) return *res;
  }
  for (int turn = 0;; ++turn) {
    const bool skipped = replyNotFollowed();
    const Offset before = reader.GetOffset();
    const DecoderResponse res = responseOnce(ts, reader);
    if (!nextReplyFollows(res, turn)) return protocol_.compressed() ? zReply_.KeepCarried(reader, res) : res;
    const auto next =
        protocol_.compressed() ? nextCompressedReply(reader, skipped) : nextPlainReply(reader, skipped, before);
    if (next) return *next;
  }
}

std::optional<DecoderResponse> MySQLConnectionState::resumeResponse(TcpReader& reader) {
  // Stepped over as it arrives, never buffered; a walk in progress goes
  // on behind it, in the bytes offered next when none are left here.
  const bool walking = state == TS::kResponseStarted;
  if (!skips_.StepResponse(reader)) return DecoderResponse::kConsumed;
  reader.DropConsumedPackets();
  if (reader.PayloadStats().readableBytes == 0) {
    if (walking) decodeOffset.Reset();
    return DecoderResponse::kConsumed;
  }
  if (state == TS::kRequestComplete || walking) decodeOffset = reader.GetOffset();
  return std::nullopt;
}

bool MySQLConnectionState::replyNotFollowed() const {
  return state == TS::kResponseComplete || (command == Cmd::kNone && state != TS::kIdle);
}

bool MySQLConnectionState::nextReplyFollows(DecoderResponse res, int turn) const {
  // A walk in progress whose bytes are released is not over.
  return res == DecoderResponse::kConsumed && state != TS::kResponseStarted && !queue_.Empty() &&
         turn < kMaxPipelineTurns;
}

std::optional<DecoderResponse> MySQLConnectionState::nextCompressedReply(TcpReader& capture, bool skipped) {
  // The inflated frames held go on with the next reply.
  if (skipped && zReply_.Carrying()) SkipPacket(zReply_.Reader());
  if (!startPipelined()) return zReply_.KeepCarried(capture, DecoderResponse::kConsumed);
  return std::nullopt;
}

std::optional<DecoderResponse> MySQLConnectionState::nextPlainReply(TcpReader& reader, bool skipped,
                                                                   const Offset& before) {
  // A reply nobody decoded (its request was not followed): one packet.
  if (skipped || reader.GetOffset() == before) SkipPacket(reader);
  if (skips_.responsePending() && !skips_.StepResponse(reader)) {
    startPipelined();
    return DecoderResponse::kConsumed;
  }
  if (!startPipelined()) return DecoderResponse::kConsumed;
  reader.DropConsumedPackets();
  if (reader.PayloadStats().readableBytes == 0) return DecoderResponse::kConsumed;
  decodeOffset = reader.GetOffset();
  return std::nullopt;
}

// A response is taken in named steps: a reply nobody waits for is passed
// over (skipResponse), a lone header waits for its payload
// (headerOnly), greetings start the connection (greetingStep), the reply
// of the command in flight is decoded (decodeReply) and the cycle ends
// (endResponse).
DecoderResponse MySQLConnectionState::responseOnce(PacketTime ts, TcpReader& reader) {
  if (auto res = skipResponse()) return *res;
  if (headerOnly(reader)) return DecoderResponse::kIncomplete;
  if (settings().IsDebugQuery(queryID)) debugLine("Debug OnResponse", ts);
  if (greetingStep(ts, reader)) return DecoderResponse::kConsumed;
  protocol_.EndHandshake();
  if (state != TS::kResponseComplete) {
    beginReply(ts);
    TcpReader* rp = responseReader(reader);
    if (rp == nullptr) return DecoderResponse::kIncomplete;
    if (state != TS::kResponseComplete) {
      switch (decodeReply(ts, *rp, rp == &reader)) {
        case ExchangeStep::kNeedMore: return DecoderResponse::kIncomplete;
        case ExchangeStep::kTaken: return DecoderResponse::kConsumed;
        default: break;
      }
    }
  }
  if (state != TS::kResponseComplete) return DecoderResponse::kIncomplete;
  endResponse();
  return DecoderResponse::kConsumed;
}

std::optional<DecoderResponse> MySQLConnectionState::skipResponse() {
  if (!(replyNotFollowed() || skips_.passingAuthReplies())) {
    return std::nullopt;
  }
  protocol_.EndHandshake();
  if (!skips_.passingAuthReplies()) {
    Debugln("OnResponse skipped state/command");
    return DecoderResponse::kConsumed;
  }
  if (!skips_.CountAuthReply()) {
    Debugln("OnResponse skipped skipCycles");
    return DecoderResponse::kConsumed;
  }
  return std::nullopt;
}

bool MySQLConnectionState::headerOnly(const TcpReader& reader) const {
  if (!decodeOffset.AtStart()) return false;
  uint8_t h[kPacketHeaderLen];
  const auto stats = reader.PayloadStats();
  if (stats.readableBytes != kPacketHeaderLen || !reader.Peek(h).ok()) return false;
  const uint32_t len = HeaderPayloadLen(h);
  return len >= 1 && len <= kMaxPayload;
}

bool MySQLConnectionState::greetingStep(PacketTime ts, TcpReader& reader) {
  if (state == TS::kIdle && protocol_.awaitingGreeting()) {
    greeting(ts, reader);
    return true;
  }
  if (state == TS::kIdle && command == Cmd::kNone && IsGreeting(reader)) {
    // A greeting nobody asked for: the key carries a new connection whose
    // start (and the old one's end) the capture missed.
    Debugln("Greeting on a tracked connection, starting over");
    clearConnection();
    startFresh();
    greeting(ts, reader);
    return true;
  }
  return false;
}

void MySQLConnectionState::beginReply(PacketTime ts) {
  if (state != TS::kResponseStarted) {
    state.ResponseStarted();
    results_.BeginReply();
    responseTimestamp = ts;
    if (zReply_.Carrying()) {
      // The reply starts where the previous one ended in the frames held.
      decodeOffset = zReply_.ResumeCarried();
    } else {
      dropCompressedResponse();
    }
  } else if (hasMultiStatement) {
    responseTimestamp = ts;
    hasMultiStatement = false;
  }
}

ExchangeStep MySQLConnectionState::decodeReply(PacketTime ts, TcpReader& r, bool capture) {
  switch (command) {
    case Cmd::kInitDb:
    case Cmd::kChangeUser: return logins_.Reply(command, r);
    case Cmd::kQuery:
    case Cmd::kStmtExecute: return results_.Reply(ts, r);
    case Cmd::kStmtPrepare: return prepare_.Reply(r, capture);
    case Cmd::kResetConnection: return admin_.ResetReply(r, capture);
    default: return admin_.Reply(r, capture);
  }
}

void MySQLConnectionState::endResponse() {
  sendEventOneShot();
  decodeState = DS::kStart;
  decodeOffset.Reset();
  if (protocol_.compressed() && zReply_.Active() && !queue_.Empty()) {
    // The reply of the queued request next in turn follows in the frames.
    zReply_.Carry();
  } else {
    dropCompressedResponse();
  }
}

}  // namespace zq::agents::proto::mysql
