// MySQLConnectionState: follows one captured client connection through the
// MySQL client/server protocol without taking part in it.
//
// Contract:
// - The connection handler of one tracked connection (see
//   tcp_connection_handler.h for the calling contract). Only the task that
//   carries the connection calls it; it takes no lock of its own.
// - OnRequest answers 0 (need more), 1 (consumed) or 2 (encrypted: stop
//   tracking); OnResponse answers 0 or 1.
// - Each finished request/response cycle becomes one query event, and each
//   refused login one login failure, handed to the sink given at
//   construction (event_sink.h), on the calling task. The sink may block
//   while its receiver is full: that is the decoder's back-pressure (in
//   sync capture mode it stalls the capture).
// - A fault raised while decoding (a broken calling contract included) does
//   not leave the handler: it is logged at DEBUG, the connection's state is
//   cleared and the bytes are reported consumed, so one odd connection never
//   ends the capture loop.
// - Every state of one agent shares one DecoderContext (see
//   decoder_settings.h): the start-up settings, read-only, and the run-time
//   values (ANSI-quotes mode, TLS seen), atomics read without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "agents/common/metric_agent_data.h"
#include "agents/proto/mysql/commands.h"
#include "agents/proto/mysql/compressed.h"
#include "agents/proto/mysql/session/compressed_reply.h"
#include "agents/proto/mysql/session/connection_identity.h"
#include "agents/proto/mysql/session/connection_protocol.h"
#include "agents/proto/mysql/session/exchange_step.h"
#include "agents/proto/mysql/session/exchanges/admin_exchange.h"
#include "agents/proto/mysql/session/exchanges/close_exchange.h"
#include "agents/proto/mysql/session/exchanges/cycle_port.h"
#include "agents/proto/mysql/session/exchanges/execute_exchange.h"
#include "agents/proto/mysql/session/exchanges/login_exchange.h"
#include "agents/proto/mysql/session/exchanges/prepare_exchange.h"
#include "agents/proto/mysql/session/exchanges/query_exchange.h"
#include "agents/proto/mysql/session/exchanges/result_walk.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/sink/event_sink.h"
#include "agents/proto/mysql/inflater.h"
#include "agents/proto/mysql/session/long_data.h"
#include "agents/proto/mysql/session/prepared_stmts.h"
#include "agents/proto/mysql/query_analysis.h"
#include "agents/proto/mysql/session/query_cycle.h"
#include "agents/proto/mysql/sink/query_event.h"
#include "agents/proto/mysql/session/request_queue.h"
#include "agents/proto/mysql/session/skips.h"
#include "agents/proto/mysql/session/transaction_state.h"
#include "agents/proto/mysql/codec/statement/renderer.h"
#include "agents/proto/query/queue.h"
#include "agents/proto/tcp/stream/tcp_connection_handler.h"

namespace zq::agents::proto::mysql {

using tcp::stream::DecoderResponse;
using tcp::stream::Offset;
using tcp::stream::TcpConnectionHandler;
using tcp::stream::TcpReader;
using PacketTime = pcap::pkt::PacketTime;

// The session of one connection. Everything it knows is private, in
// groups: the connection's identity (ConnectionIdentity: ids, user,
// database, origin, a login or change of user pending), how it speaks
// (ConnectionProtocol: handshake, compression, the login's capability, its
// digest flags), the cycle in flight (the QueryCycle base,
// with the transaction state and time stamps), the skips (Skips:
// authentication replies to pass, request and response bytes to step
// over, a split statement), the queue of pipelined requests (RequestQueue), the
// compressed protocol's reply frames (CompressedReply) and the prepared
// statements with their long data (LongData). The session routes requests
// and replies; decoding them is the work of one exchange object per
// command family (exchanges/): close and quit, administrative commands,
// logins and changes of user, query and prepare requests, prepare replies,
// executes with their long data, and the result walk of query and execute
// replies.
class MySQLConnectionState : public TcpConnectionHandler, private QueryCycle {
  // First: the members below are made from it.
  DecoderContext context_;

 public:
  // `device` names the capture device in fault lines. Without a context
  // the state runs with the default settings and a run-time value of its own;
  // without a sink its events are dropped.
  explicit MySQLConnectionState(std::shared_ptr<EventSink> sink,
                                DecoderContext context = DecoderContext::Defaults(), std::string device = "");
  MySQLConnectionState(const MySQLConnectionState&) = delete;
  MySQLConnectionState& operator=(const MySQLConnectionState&) = delete;
  ~MySQLConnectionState() override;

  void OnClear() override;
  DecoderResponse OnRequest(PacketTime ts, TcpReader& reader) override;
  void OnReset() override;
  DecoderResponse OnResponse(PacketTime ts, TcpReader& reader) override;
  // A hint of the sibling metrics agent for this connection (a ConninfoNote
  // delivered by the capture side).
  void OnConninfo(const common::MetricAgentData& hint);

  // Ends the cycle, emitting it when it qualifies (any connection's reset
  // may run the sweep of abandoned watermarks).
  void resetConnection();

  // Whether the connection speaks the compressed protocol, as far as its
  // bytes have told.
  MySQLProtocol protocol() const { return protocol_.kind(); }

 private:
  // The exchanges reach the cycle in flight through it.
  friend class CyclePort;

  // The other two resets: forget the request in flight; forget the
  // connection.
  void softResetConnection();
  void clearConnection();
  // Emits the current cycle once, when it qualifies.
  void sendEventOneShot();
  // Finishes an event and sends it, waiting while the sink is full.
  void sendEvent(std::shared_ptr<QueryEvent> event);
  // A refused login, to the sink.
  void sendLoginFailure(LoginEvent e) { sink_->SendLoginFailure(e); }
  // An event of its own outside the cycle (statement closes, executes of
  // unknown statements): the connection's identity and blacklist flag,
  // the given time stamp and a 1000 ns duration.
  std::shared_ptr<QueryEvent> directEvent(PacketTime ts, uint64_t queryID, std::string_view action,
                                          std::string verb);
  // One diagnostic line about the cycle in flight.
  void Dump(std::string_view prefix) const;

  const DecoderSettings& settings() const { return *context_.settings; }
  DecoderRuntime& runtime() const { return *context_.runtime; }
  // The flags the connection starts (or starts over) with.
  uint32_t startFlags() const { return ConnectionStartFlags(settings(), runtime()); }

  // Where finished events and refused logins go.
  std::shared_ptr<EventSink> sink_;

  // ---- who the connection is and how it speaks ----
  ConnectionIdentity identity_;
  ConnectionProtocol protocol_;

  // ---- the cycle in flight, besides the QueryCycle base ----
  TransactionState state;
  std::string queryAction;
  std::string queryVerb;
  PacketTime requestTimestamp{};
  PacketTime responseTimestamp{};

  // ---- skips: bytes and replies stepped over, not decoded ----
  Skips skips_;

  // ---- prepared statements and their long data ----
  PreparedStmts preparedStmts{settings().maxPrepStmts};
  LongData longData;

  // The SQL-level prepared statements (PREPARE name FROM ...) known to
  // carry no secret: only their EXECUTE ... USING texts show values.
  sensitive::PreparedNames sqlPreparedNames_;

  // ---- the exchanges, one per command family; the command byte of the
  // cycle in flight picks the one that decodes its messages
  // (dispatchCommand, decodeReply). Each holds references to the parts
  // above it uses and reaches the cycle's events and resets through its
  // CyclePort; they are members, so routing to them costs no allocation
  // and no virtual call. ----
  CloseExchange close_{identity_, protocol_, preparedStmts, longData, skips_, CyclePort(*this)};
  AdminExchange admin_{{identity_, protocol_, preparedStmts, sqlPreparedNames_, longData, skips_, context_},
                       CyclePort(*this)};
  PrepareExchange prepare_{{identity_, protocol_, preparedStmts, skips_, context_}, *this, CyclePort(*this)};
  // Logins and changes of identity.
  LoginExchange logins_{{identity_, protocol_, skips_, context_, state, queryAction, queryVerb}, *this, CyclePort(*this)};
  // The request of queries and prepares.
  QueryExchange statements_{
      {identity_, protocol_, skips_, sqlPreparedNames_, context_, state, queryAction, queryVerb}, *this, CyclePort(*this)};
  // The requests of prepared statements.
  ExecuteExchange executes_{{identity_, protocol_, preparedStmts, longData, skips_, context_, state, queryAction, queryVerb},
                            *this, CyclePort(*this)};
  // The reply of queries and executes.
  ResultWalk results_{{identity_, protocol_, skips_, state, queryVerb, responseTimestamp}, *this};

  DecoderResponse request(PacketTime ts, TcpReader& reader);
  // The steps of request(): each answers for the call (a value) or lets
  // the next step go on (nullopt).
  // Takes up the capture bytes where an earlier call left them: behind a
  // resumed packet, behind bytes stepped over, or into the queue of
  // pipelined requests they continue.
  std::optional<DecoderResponse> resumeRequest(TcpReader& reader);
  // A request behind a cycle in flight waits in the queue (`capture`: r
  // is the capture reader, not inflated frames).
  std::optional<DecoderResponse> holdBehindCycle(TcpReader& r, bool capture);
  void noteOrigin(const TcpReader& r);
  // Bytes that are no MySQL packet before the handshake is over: TLS
  // records stop the tracking, anything else waits.
  std::optional<DecoderResponse> probeTls(const TcpReader& r);
  bool mayBeCompressed() const;
  enum class RequestFrames : uint8_t { kInflated, kPlain, kWait };
  // Inflates the request's frames into `frames` (kInflated), finds the
  // bytes plain (kPlain), or waits for more (kWait).
  RequestFrames inflateRequest(TcpReader& capture, tcpStream& frames);
  // The first client packet as a handshake response.
  std::optional<DecoderResponse> tryLogin(PacketTime ts, TcpReader& r);
  // Reads the command of a new request.
  std::optional<DecoderResponse> beginCommand(PacketTime ts, TcpReader& r);
  // Decodes the command's packet; `before` is where it started.
  ExchangeStep decodeCommand(PacketTime ts, TcpReader& r, const Offset& before);
  // Whether the request ended without a reply and the bytes behind it are
  // the client's next request.
  bool nextRequestBehind(ExchangeStep step, const TcpReader& r, const Offset& before) const;
  // The capture side's answer for the request's step; a request done
  // awaits its reply, and requests written behind it are queued.
  DecoderResponse endRequest(ExchangeStep step, TcpReader& r);
  DecoderResponse response(PacketTime ts, TcpReader& reader);
  // The steps of response(): each answers for the call (a value) or lets
  // the next step go on (nullopt).
  // Steps over the rest of a reply that came in earlier bytes. REQUIRES:
  // skips_ has a reply's rest to step over, in the plain protocol.
  std::optional<DecoderResponse> resumeResponse(TcpReader& reader);
  // The cycle's reply is not decoded: the cycle is over, or its request
  // was not followed.
  bool replyNotFollowed() const;
  // Whether responseOnce's answer `res` ended a reply behind which the
  // reply of a queued request follows (`turn`: replies walked so far).
  bool nextReplyFollows(DecoderResponse res, int turn) const;
  // The next queued request becomes the cycle; its reply starts where the
  // last one ended in the inflated frames held, or on the capture reader.
  std::optional<DecoderResponse> nextCompressedReply(TcpReader& capture, bool skipped);
  std::optional<DecoderResponse> nextPlainReply(TcpReader& reader, bool skipped, const Offset& before);
  // A response that fills the capture's stream-length limit before it can
  // be followed further: its cycle ends with what is known.
  DecoderResponse giveUpResponse();
  DecoderResponse responseOnce(PacketTime ts, TcpReader& reader);
  // The steps of responseOnce().
  // A reply of a cycle not followed, or one of an authentication exchange
  // being stepped over.
  std::optional<DecoderResponse> skipResponse();
  // Only the header of the reply's first packet is there: wait for more.
  bool headerOnly(const TcpReader& reader) const;
  // A greeting, expected or starting a connection over; true when taken.
  bool greetingStep(PacketTime ts, TcpReader& reader);
  // The reply's first bytes (or the next result of a multi-statement).
  void beginReply(PacketTime ts);
  // Decodes the reply of the command in flight on r (`capture`: the
  // capture reader, not inflated frames): the reply step of the command's
  // family. kDone when the cycle's reply is over, kTaken when these bytes
  // are spent and the reply goes on in later ones.
  ExchangeStep decodeReply(PacketTime ts, TcpReader& r, bool capture);
  // The cycle is complete: its event goes and the walk starts over.
  void endResponse();
  // Pipelined requests (pipeline.cc): the bytes behind a complete request,
  // or a request sent before the previous one's response, wait in
  // queue_ and become the cycle one by one, as the responses before
  // theirs end (responses come back in request order).
  void queuePipelined(TcpReader& r);
  // Compressed protocol: the whole frames at the capture reader r,
  // inflated, join the queue (kIncomplete while they are not whole).
  DecoderResponse queueCompressed(TcpReader& r);
  // Queues r's readable bytes, which came in the capture bytes from
  // sequence number seq to endSeq.
  void queueBytes(TcpReader& r, uint32_t seq, uint32_t endSeq, PacketTime ts);
  // Ends the cycle in flight and decodes the next queued request; true
  // when that one is the cycle now.
  bool startPipelined();
  void dropPipelined();
  // The request step of the command's family.
  ExchangeStep dispatchCommand(PacketTime ts, TcpReader& r);
  // A request whose reply is not followed: done, its reply stepped over.
  ExchangeStep unfollowedRequest();

  // ---- what the exchanges ask of the session through their port, and
  // the greeting, which starts the connection rather than an exchange ----

  // A greeting that refuses the host: emits a login cycle at once.
  void handleWelcomeRejection(PacketTime ts, const std::string& client, MySQLHandshakeType type);
  // The fields of an execute whose statement's prepare was never seen.
  void setUnknownStatementFields();
  void greeting(PacketTime ts, TcpReader& r);
  // The reader the response is walked on: the capture reader, or for the
  // compressed protocol the private stream of inflated frames.
  TcpReader* responseReader(TcpReader& capture);
  void setProtocolEventFields();
  void startFresh();
  void dropHeldBytes();
  void debugLine(std::string_view what, PacketTime ts) const;
  void dropCompressedResponse();
  void fault(const char* where, const std::exception& e);
  // The watermark: clearing it also leaves the set of watermarked
  // connections; setting it joins (or refreshes) this state there.
  void clearWatermark();
  void setWatermark(uint32_t secs);
  WatermarkMember watermarkMember() { return WatermarkMember{&minRuntimeSecs, &watermarkListed_}; }
  std::atomic<bool> watermarkListed_{false};

  std::string device_;
  Inflater inflater_;
  CompressedReply zReply_;  // the inflated frames of the response in flight
  // Queued requests decoded in one call at most: a bound for hostile
  // streams of tiny requests.
  static constexpr int kMaxPipelineTurns = 1024;
  RequestQueue queue_;  // pipelined requests waiting for their turn
  // The inflated frames of the request being decoded (compressed protocol)
  // and the capture bytes they came in: what follows the request in them
  // is queued like plain pipelined bytes. Valid during one request() call.
  const tcpStream* zRequestFrames_ = nullptr;
  uint32_t zRequestStart_ = 0, zRequestEnd_ = 0;
  PacketTime zRequestTime_{};
  // The request in flight is a compressed one too long to inflate whole:
  // its further bytes are stepped over until its reply.
  bool zRequestCut_ = false;
  // Bytes of the first buffered request packet already decoded or stepped
  // over: a message offered again starts behind them.
  uint32_t requestResume_ = 0;
};

// A capture time as the decoder's lines show it: local date, time of day
// with nanoseconds, zone offset and name.
std::string TimeText(PacketTime t);

// The handler factory of one capture device: a new state per tracked
// connection, all handing their events to `sink` and sharing `context`.
tcp::stream::TcpConnectionHandlerFactory MySQLHandlerFactory(std::shared_ptr<EventSink> sink, DecoderContext context,
                                                              std::string device);

}  // namespace zq::agents::proto::mysql
