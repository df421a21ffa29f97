// TcpConnectionHandler: the protocol decoder of one tracked connection, as
// reassembly sees it.
//
// Contract:
// - All calls for one connection come from one task at a time (the capture
//   task, or the connection's worker); none is made under the capture lock,
//   except the delivery of a note (connection_note.h) that cannot wait.
// - OnRequest / OnResponse get the capture time and a reader at the start
//   of the buffered message of that direction. They answer:
//     kIncomplete   keep buffering; the message is offered again, whole,
//                   when the next message begins or the connection ends;
//     kConsumed     the buffered message is dropped;
//     kStopTracking (OnRequest only) the connection is encrypted or not
//                   decodable; the sniffer stops following it.
// - A new request is preceded by OnReset, except a request that crossed
//   the response in flight on the wire (the client sent it before it had
//   all of that response): the response goes on after it, and the handler
//   keeps the exchange and queues the request behind it.
// - A message offered with its stream marked full (tcpStream::full) has
//   reached the stream-length limit: nothing more of it will be kept. A
//   handler that can follow it from its first bytes takes those and steps
//   over the rest as it arrives (kConsumed); otherwise the message is lost.
// - During those calls the handler may read through the reader and may
//   remove the packets it has fully consumed from the front of the stream
//   (TcpReader::DropConsumedPackets). It never adds, reorders or shortens
//   capture packets; private streams of its own may use AppendData.
// - Faults thrown by a handler are not caught by reassembly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::tcp::stream {

enum class DecoderResponse : uint8_t {
  kIncomplete = 0,
  kConsumed = 1,
  kStopTracking = 2,
};

class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;

  // The connection ended or starts over: drop all state.
  virtual void OnClear() = 0;
  // The buffered request message, readable from its start.
  virtual DecoderResponse OnRequest(pcap::pkt::PacketTime ts, TcpReader& reader) = 0;
  // The request/response cycle in progress is broken: forget the pending
  // exchange, keep the connection's identity.
  virtual void OnReset() = 0;
  // The buffered response message, readable from its start.
  virtual DecoderResponse OnResponse(pcap::pkt::PacketTime ts, TcpReader& reader) = 0;
};

// Makes the handler of a connection the sniffer begins to track.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace zq::agents::proto::tcp::stream
