// Listener: the sockets of a stand-in aggregator agent. It listens on unix
// stream socket paths and UDP addresses, reads both wire formats and hands
// every decoded point, and every problem with the input, to its callbacks.
//
// Contract:
// - ListenUnix refuses a path that exists (it may be a live aggregator's);
//   the socket file is removed again by Close and the destructor.
// - ListenUdp takes "host:port" ("[v6]:port"); port 0 picks a free port,
//   which BoundAddress reports.
// - Run(stop) serves until `stop` (a descriptor) becomes readable, on the
//   calling thread; callbacks run there. At the stop it first reads what
//   has already arrived (connections still to be accepted, bytes and
//   datagrams in the socket buffers), for at most kDrainBudget.
// - A connection whose stream cannot be followed any more is dropped;
//   malformed input is never fatal.
// - Datagrams: a binary frame when its length field equals its size,
//   otherwise text lines (unless a format is forced).
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "tools/zq-aggregator-listen/wire_reader.h"

namespace zq::tools::aggrlisten {

inline constexpr std::chrono::seconds kDrainBudget{2};

enum class DatagramFormat { kAuto, kBinary, kText };

struct Callbacks {
  // `source` names the socket: "unix:<path>" or "udp:<address>".
  std::function<void(const std::string& source, std::vector<Point>& points)> onPoints;
  std::function<void(const std::string& source, const std::string& problem)> onProblem;
};

class Listener {
 public:
  explicit Listener(Callbacks callbacks, DatagramFormat format = DatagramFormat::kAuto)
      : cb_(std::move(callbacks)), format_(format) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Close(); }

  absl::Status ListenUnix(const std::string& path);
  // Returns the bound address ("127.0.0.1:43121", "[::1]:43121").
  absl::StatusOr<std::string> ListenUdp(const std::string& address);

  absl::Status Run(int stopFd);
  void Close();

 private:
  struct Conn {
    std::string source;
    StreamReader reader;
  };
  void PollFds(std::vector<pollfd>& fds, int stopFd) const;
  void ServeReady(const std::vector<pollfd>& fds);
  void Drain(std::vector<pollfd>& fds);
  void ServeDatagram(int fd, const std::string& source);
  void Accept(int fd, const std::string& source);
  bool ServeConn(int fd);  // false when the connection is done

  Callbacks cb_;
  DatagramFormat format_;
  std::map<int, std::string> unixListeners_;  // fd -> path
  std::map<int, std::string> udp_;            // fd -> bound address
  std::map<int, Conn> conns_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  std::vector<Point> points_;
};

}  // namespace zq::tools::aggrlisten
