// ConnectionProtocol: how one captured connection speaks: how far its
// handshake has come, whether it uses the compressed protocol, whether its
// login asked for result sets without EOF packets (CLIENT_DEPRECATE_EOF),
// and the digest flags its own SQL mode sets. Like the identity, it
// outlives the cycle in flight.
//
// One per session; used only by the task that carries the connection.
#pragma once

#include <cstdint>

#include "agents/proto/mysql/codec/capabilities.h"

namespace zq::agents::proto::mysql {

enum class MySQLProtocol : uint8_t { kUnknown = 0, kPlain = 1, kCompressed = 2 };
enum class MySQLHandshakeState : uint8_t { kNothing = 0, kGreetingSeen = 1, kPast = 2 };

class ConnectionProtocol {
 public:
  // ---- the handshake ----
  MySQLHandshakeState handshake() const { return handshake_; }
  bool awaitingGreeting() const { return handshake_ == MySQLHandshakeState::kNothing; }
  bool handshakeDone() const { return handshake_ == MySQLHandshakeState::kPast; }
  // A protocol-10 greeting: the client's handshake response comes next.
  void GreetingAwaitsLogin() { handshake_ = MySQLHandshakeState::kGreetingSeen; }
  void EndHandshake() { handshake_ = MySQLHandshakeState::kPast; }
  // The first request behind a greeting is no login (the capture missed
  // it): the handshake is over all the same.
  void LoginMissed() {
    if (handshake_ == MySQLHandshakeState::kGreetingSeen) handshake_ = MySQLHandshakeState::kPast;
  }

  // ---- the compressed protocol ----
  MySQLProtocol kind() const { return protocol_; }
  bool compressed() const { return protocol_ == MySQLProtocol::kCompressed; }
  bool compressionUnknown() const { return protocol_ == MySQLProtocol::kUnknown; }
  void CompressedSeen() { protocol_ = MySQLProtocol::kCompressed; }
  // Plain bytes where compressed ones could have come: a connection not
  // yet known to compress does not.
  void PlainSeen() {
    if (protocol_ == MySQLProtocol::kUnknown) protocol_ = MySQLProtocol::kPlain;
  }
  // A new connection on the key tells anew.
  void ForgetCompression() { protocol_ = MySQLProtocol::kUnknown; }
  // The server took a login that asked for the compressed protocol: every
  // packet from now on comes in frames. Knowing it beforehand matters to
  // clients that write a frame's header in a segment of its own, which
  // cannot tell compressed bytes from plain ones by itself.
  void LoginAccepted() {
    if (compressionAsked_) protocol_ = MySQLProtocol::kCompressed;
    compressionAsked_ = false;
  }

  // ---- the capability the login fixed ----
  bool deprecateEof() const { return deprecateEof_; }
  // `compression`: the compressed protocol may be followed at all.
  void LoginCapabilities(MySQLCapabilityFlags caps, bool compression) {
    deprecateEof_ = (caps & kCapDeprecateEof) != 0;
    compressionAsked_ = compression && (caps & kCapCompress) != 0;
  }

  // ---- the connection's digest flags ----
  uint32_t digestFlags() const { return digestFlags_; }
  // A statement changed the SQL mode; a reset of the session goes back to
  // the flags the connection starts with.
  void DigestFlagsChanged(uint32_t flags) { digestFlags_ = flags; }

  // The connection is forgotten (the compression stays: it is the key's
  // until ForgetCompression).
  void Clear(uint32_t startFlags) {
    deprecateEof_ = false;
    compressionAsked_ = false;
    handshake_ = MySQLHandshakeState::kNothing;
    digestFlags_ = startFlags;
  }
  // A change of user cleared the session: the server connection goes on,
  // its handshake over, with the capabilities `before` had from the login.
  void ChangeUserConfirmed(const ConnectionProtocol& before) {
    deprecateEof_ = before.deprecateEof_;
    handshake_ = MySQLHandshakeState::kPast;
  }

 private:
  bool deprecateEof_ = false;
  bool compressionAsked_ = false;  // by the login awaiting the server's answer
  MySQLHandshakeState handshake_ = MySQLHandshakeState::kNothing;
  MySQLProtocol protocol_ = MySQLProtocol::kUnknown;
  uint32_t digestFlags_ = 0;
};

}  // namespace zq::agents::proto::mysql
