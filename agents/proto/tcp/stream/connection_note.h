// ConnectionNote: something learnt about one tracked connection outside its
// captured packets (a hint of another agent), for that connection's handler.
//
// The stream and capture layers only store and pass notes along; what a
// note carries and how its handler takes it are the decoder's business: the
// decoder that makes a note knows the handlers its own factory makes.
// Notes are rare (never one per packet), so their delivery is a virtual
// call.
#pragma once

#include <memory>

namespace zq::agents::proto::tcp::stream {

class TcpConnectionHandler;

class ConnectionNote {
 public:
  virtual ~ConnectionNote() = default;
  // Hands the note to `handler`, on the task that reassembles its
  // connection (or under the capture lock, for a note that cannot wait).
  // A handler the note does not know is left alone.
  virtual void DeliverTo(TcpConnectionHandler& handler) const = 0;
};

using ConnectionNotePtr = std::shared_ptr<const ConnectionNote>;

}  // namespace zq::agents::proto::tcp::stream
