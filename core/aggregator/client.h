// Client: one address of the local aggregator agent, as the senders write to
// it: a datagram (UDP) client, a unix stream client, or the in-memory test
// client.
//
// Contract:
// - Write(bytes) is one datagram on a packet-oriented client and one piece
//   of the byte stream on the stream client. It returns the count written
//   and an error; a short count without an error is possible only on
//   datagrams.
// - UnixClient connects on its first Write (a zero-length Write only
//   connects); a connect never waits, so a listener whose backlog is full
//   fails it ("UnixClient.Write: cannot connect"). A Write never blocks
//   for long either: it waits at most kUnixWriteWait for room in the
//   socket. One that could send none of its bytes in that time fails with
//   "write unix <path>: aggregator not reading, <n> bytes dropped" and
//   keeps the connection (the stream is intact); until a later Write gets
//   through, further Writes that find no room fail the same way at once.
//   Any other failure (the socket's error, or only part of the bytes sent
//   in time) closes and forgets the connection; the next Write connects
//   again, until Close. Reset closes the connection unless it is only
//   stalled that way. After Close every Write fails with
//   "UnixClient.Write: closed" and Addr() is "<nil>". Its operations are
//   serialised by its own lock.
// - UDPClient has no lock: each sender task owns its client.
// - Write never raises SIGPIPE: a broken stream is an error return.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace zq::core::aggregator {

struct WriteResult {
  int64_t n = 0;
  absl::Status err;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual std::string Addr() const = 0;
  virtual absl::Status Close() = 0;
  virtual bool IsPacketOriented() const = 0;
  virtual void Reset() = 0;
  virtual WriteResult Write(std::span<const uint8_t> bytes) = 0;
};

// The longest a UnixClient Write waits for room in the socket.
inline constexpr std::chrono::milliseconds kUnixWriteWait{100};

// The address that selects the in-memory test client.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// Makes the client for `address`. Networks: "udp", "udp4", "udp6", "unix",
// and "auto" ("unix" for an address beginning with "/", else "udp"). Any
// other network is a programming fault (process::Fault "unsupported
// network type: <network>"). The address "STA_test_dummy" gives the test
// client (and empties its buffer) whatever the network.
absl::StatusOr<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                  std::string_view address);

// A datagram socket of `network` bound to any local address and an
// ephemeral port, sending to `address` ("host:port", "[v6]:port"; a host
// name is looked up). Fails when the socket cannot be opened or the
// address resolved.
absl::StatusOr<std::unique_ptr<Client>> UDPClient(std::string_view network,
                                                  std::string_view address);

// A stream client for the unix socket at path `address`; never fails.
std::unique_ptr<Client> UnixClient(std::string_view address);

// The in-memory test client: Addr "dummy", packet-oriented, every Write
// succeeds in full.
std::unique_ptr<Client> DummyClient();

// The bytes the test client received: each non-empty write, with a line
// feed added when it did not end in one. Unlocked; one writer.
std::string& DummyBuffer();

// "socket type not supported by OS". No client here returns it; the
// address choice treats a probe failing with it as final for that address.
absl::Status SocketTypeNotSupported();
bool IsSocketTypeNotSupported(const absl::Status& err);

}  // namespace zq::core::aggregator
