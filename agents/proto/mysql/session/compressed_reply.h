// CompressedReply: the inflated frames of the response in flight on a
// connection that speaks the compressed protocol. Frames are inflated once,
// as they become complete, into a private stream that the response walk
// reads like plain protocol; the walk drops the packets it has consumed,
// so a response is never inflated twice. When the reply that just ended is
// followed, in the frames held, by the reply of the queued request that
// becomes the cycle next, those frames are carried over to it.
//
// One per session; used only by the task that carries the connection.
#pragma once

#include <cstdint>

#include "agents/proto/mysql/inflater.h"
#include "agents/proto/tcp/stream/tcp_reader.h"
#include "agents/proto/tcp/stream/tcp_stream.h"
#include "agents/proto/tcp/stream/tcp_connection_handler.h"

namespace zq::agents::proto::mysql {

class CompressedReply {
 public:
  CompressedReply() : reader_(&frames_) {}
  CompressedReply(const CompressedReply&) = delete;
  CompressedReply& operator=(const CompressedReply&) = delete;

  // Forgets the frames held and the capture bytes they came from.
  void Drop();

  struct Inflated {
    bool restarted = false;  // the capture no longer held what was inflated: the reply starts over
    bool overBound = false;  // the reply passes the bound of inflated bytes held
  };
  // Inflates the whole frames readable at the capture reader behind those
  // already inflated, releasing the capture packets they used up.
  Inflated Inflate(tcp::stream::TcpReader& capture, Inflater& inflater);
  // Whether a reply is being inflated (since the last Drop).
  bool Active() const { return active_; }
  bool Empty() const { return frames_.packets.empty(); }
  // The reader the walk uses on the frames held.
  tcp::stream::TcpReader& Reader() { return reader_; }

  // Keeps the frames behind the reply that just ended for the reply next in turn.
  void Carry();
  bool Carrying() const { return carry_; }
  // The next reply takes over the frames carried: where it starts in them.
  tcp::stream::Offset ResumeCarried();
  // The answer for the capture bytes while frames are carried: kIncomplete
  // keeps capture bytes not yet inflated.
  tcp::stream::DecoderResponse KeepCarried(tcp::stream::TcpReader& capture, tcp::stream::DecoderResponse res);

 private:
  tcp::stream::tcpStream frames_;
  tcp::stream::TcpReader reader_;
  uint64_t consumed_ = 0;  // capture bytes already inflated, from the stream start
  bool active_ = false;
  bool carry_ = false;
};

}  // namespace zq::agents::proto::mysql
