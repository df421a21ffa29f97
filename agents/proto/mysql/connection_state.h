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
#include <string>
#include <unordered_map>

#include "agents/proto/mysql/commands.h"
#include "agents/proto/mysql/compressed.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/event_sink.h"
#include "agents/proto/mysql/inflater.h"
#include "agents/proto/mysql/long_data.h"
#include "agents/proto/mysql/packet_skipper.h"
#include "agents/proto/mysql/prepared_stmts.h"
#include "agents/proto/mysql/query_analysis.h"
#include "agents/proto/mysql/query_cycle.h"
#include "agents/proto/mysql/query_event.h"
#include "agents/proto/mysql/codec/statement/renderer.h"
#include "agents/proto/query/queue.h"
#include "agents/proto/tcp/stream/tcp_connection_handler.h"

namespace zq::agents::proto::mysql {

using tcp::stream::DecoderResponse;
using tcp::stream::Offset;
using tcp::stream::TcpConnectionHandler;
using PacketTime = pcap::pkt::PacketTime;

enum class MySQLTransactionState : uint8_t {
  kIdle = 0, kRequestStarted = 1, kRequestComplete = 2, kResponseStarted = 3, kResponseComplete = 4,
};
enum class MySQLProtocol : uint8_t { kUnknown = 0, kPlain = 1, kCompressed = 2 };
enum class MySQLHandshakeState : uint8_t { kNothing = 0, kGreetingSeen = 1, kPast = 2 };

class MySQLConnectionState : public TcpConnectionHandler, public QueryCycle {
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
  void OnConninfo(common::MetricAgentData hint) override;
  DecoderResponse OnRequest(PacketTime ts, TcpReader& reader) override;
  void OnReset() override;
  DecoderResponse OnResponse(PacketTime ts, TcpReader& reader) override;

  // The three resets: forget the request in flight; end the cycle
  // (emitting it when it qualifies); forget the connection.
  void softResetConnection();
  void resetConnection();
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

  // ---- the connection's state; read and written by the handlers (the
  // cycle in flight is the QueryCycle base) ----
  uint32_t connectionId = 0;
  uint32_t connectionTs = 0;
  uint32_t digestFlags = 0;     // the connection's own digest flags
  MySQLTransactionState state = MySQLTransactionState::kIdle;
  uint8_t skipCycles = 0;
  bool deprecateResultEOF = false;
  MySQLProtocol protocol = MySQLProtocol::kUnknown;
  MySQLHandshakeState handshakeState = MySQLHandshakeState::kNothing;
  std::string queryAction;
  std::string queryVerb;
  std::string user;
  std::string database;
  std::string origin;
  std::string changeUser;
  std::string changeDatabase;
  // The server answered a COM_CHANGE_USER with an authentication switch or
  // more authentication data: the client's next packet is its answer.
  bool changeUserExchange = false;
  // The COM_INIT_DB cycle in flight stands for a login (not a change of
  // database): only a failed login loses the connection's identity.
  bool loginInFlight = false;
  // Bytes still to come in later segments that are stepped over, not
  // decoded: of the client's requests (parameter blocks not rebuilt, long
  // data, the rest of a statement of 16 MiB or more) and of the server's
  // replies (the definitions behind a prepare reply, split rows).
  PacketSkipper requestSkip;
  PacketSkipper responseSkip;
  // A statement of 16 MiB or more whose first bytes are being gathered
  // while requestSkip steps over it (handle_query.cc).
  bool splitStatement = false;
  bool splitStatementCut = false;  // more than the kept bytes: the text is cut
  std::string splitStatementBytes;
  PacketTime requestTimestamp{};
  PacketTime responseTimestamp{};
  PreparedStmts preparedStmts{settings().maxPrepStmts};
  PendingLongData longData;
  // Forgets the long data kept (of `stmt` only, when given).
  void dropLongData();
  void dropLongData(uint32_t stmt);
  // Scratch of the statement handler, kept so that its capacity serves the
  // next statement.
  std::vector<uint8_t> requestScratch;
  QueryAnalysis analysisScratch;

 private:
  std::shared_ptr<EventSink> sink_;
  DecoderResponse request(PacketTime ts, TcpReader& reader);
  DecoderResponse response(PacketTime ts, TcpReader& reader);
  // A response that fills the capture's stream-length limit before it can
  // be followed further: its cycle ends with what is known.
  DecoderResponse giveUpResponse();
  DecoderResponse responseOnce(PacketTime ts, TcpReader& reader);
  // The answer to give for the capture bytes while frames are carried:
  // kIncomplete keeps capture bytes not yet inflated.
  DecoderResponse keepCarried(TcpReader& capture, DecoderResponse res);
  // Pipelined requests (pipeline.cc): the bytes behind a complete request,
  // or a request sent before the previous one's response, wait in
  // pipeline_ and become the cycle one by one, as the responses before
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
  // Whether the reader continues the queued bytes (TCP sequence numbers).
  bool continuesPipeline(const TcpReader& r) const;
  DecoderResponse dispatchCommand(TcpReader& r);
  DecoderResponse stmtClose(PacketTime ts, TcpReader& r);
  void greeting(PacketTime ts, TcpReader& r);
  // The reader the response is walked on: the capture reader, or for the
  // compressed protocol the private stream of inflated frames.
  TcpReader* responseReader(TcpReader& capture);
  // The walk of a query or execute response (response_walk.cc), one step
  // per decode state; each step answers whether the walk may take another
  // step now (false: it waits for more bytes, or the cycle is complete).
  void handleQueryResponse(PacketTime ts, TcpReader& r);
  bool walkResultStart(PacketTime ts, TcpReader& r);
  bool walkColumns(TcpReader& r);
  bool walkRows(TcpReader& r);
  bool walkResultEnd(TcpReader& r);  // the packet behind a result set's last row
  // Keeps the walk's position and releases the packets it has consumed.
  void saveWalk(TcpReader& r);
  bool handleOkResponse(TcpReader& r, bool* moreResults);
  void handleErrResponse(TcpReader& r);
  void setProtocolEventFields();
  void startFresh();
  void dropHeldBytes();
  void dropSplitStatement() {
    splitStatement = false;
    splitStatementCut = false;
    std::string().swap(splitStatementBytes);
  }
  void debugLine(std::string_view what, PacketTime ts) const;
  void dropCompressedResponse();
  void fault(const char* where, const std::exception& e);
  // The watermark: clearing it also leaves the set of watermarked
  // connections; setting it joins (or refreshes) this state there.
  void clearWatermark();
  void setWatermark(uint32_t secs);
  WatermarkMember watermarkMember() { return WatermarkMember{&minRuntimeSecs, &watermarkListed_}; }
  std::atomic<bool> watermarkListed_{false};

  // Identity texts shared by every event that names them: rebuilt only
  // when the connection's user, database or origin changes.
  struct SharedIdentity {
    const query::SharedText& Of(const std::string& current) {
      if (text.str() != current) text = query::SharedText(current);
      return text;
    }
    query::SharedText text;
  };
  SharedIdentity userText_, databaseText_, originText_;
  std::string device_;
  Inflater inflater_;
  // The inflated frames of the response in flight (compressed protocol):
  // frames are inflated once, as they become complete, and the walk drops
  // the packets it has consumed, so a response never is inflated twice.
  tcpStream zStream_;
  TcpReader zReader_;
  uint64_t zConsumed_ = 0;  // capture bytes already inflated, from the stream start
  bool zActive_ = false;
  bool awaitingReply_ = false;  // only progress reports seen so far
  // The walk consumed every byte it was given, or steps over the row in
  // progress with responseSkip: the response's next bytes are offered as
  // they arrive instead of being buffered.
  bool walkReleased_ = false;
  // Queued requests are held up to this many bytes; a client writing
  // more at once loses the surplus.
  static constexpr uint64_t kMaxPipelinedBytes = 64 << 10;
  // Queued requests decoded in one call at most: a bound for hostile
  // streams of tiny requests.
  static constexpr int kMaxPipelineTurns = 1024;
  tcpStream pipeline_;            // queued request bytes, with their capture times
  uint32_t pipelineOffset_ = 0;   // consumed bytes of pipeline_'s first packet
  uint32_t pipelineNextSeq_ = 0;  // TCP sequence number behind the queued bytes
  bool pipelinedDecode_ = false;  // request() runs on queued bytes
  // The inflated frames of the request being decoded (compressed protocol)
  // and the capture bytes they came in: what follows the request in them
  // is queued like plain pipelined bytes. Valid during one request() call.
  const tcpStream* zRequestFrames_ = nullptr;
  uint32_t zRequestStart_ = 0, zRequestEnd_ = 0;
  PacketTime zRequestTime_{};
  // Compressed protocol: the reply that just ended is followed, in the
  // inflated frames held, by the reply of the queued request that becomes
  // the cycle next; those frames are kept for it.
  bool zCarry_ = false;
  // Bytes of the first buffered request packet already decoded or stepped
  // over: a message offered again starts behind them.
  uint32_t requestResume_ = 0;
  std::string errScratch_;
};

// A capture time as the decoder's lines show it: local date, time of day
// with nanoseconds, zone offset and name.
std::string TimeText(PacketTime t);

// The handler factory of one capture device: a new state per tracked
// connection, all handing their events to `sink` and sharing `context`.
tcp::stream::TcpConnectionHandlerFactory MySQLHandlerFactory(std::shared_ptr<EventSink> sink, DecoderContext context,
                                                              std::string device);

}  // namespace zq::agents::proto::mysql
