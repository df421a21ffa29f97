// Peers for live-capture tests. A TCP server and client on loopback: each client
// connection sends "ping", reads "pong" and closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/proto/tcp/sniffer/sniffer_factory.h"
#include "tests/recording/recording_handler.h"

namespace zq::agents::proto::tcp::sniffer::testing {

class PingServer {
 public:
  PingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[16];
        if (::read(c, buf, sizeof buf) > 0) (void)!::write(c, "pong", 4);
        ::close(c);
      }
    });
  }
  ~PingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A live sniffer on a device, its loop on a thread of its own, with a
// recording handler that consumes every message; in the given capture
// group (null: one of its own).
struct Live {
  std::shared_ptr<std::vector<std::string>> transcript = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<ConnectionEventQueue> events = std::make_shared<ConnectionEventQueue>(1000);
  std::shared_ptr<SynLatencyQueue> latency = std::make_shared<SynLatencyQueue>(1000);
  std::unique_ptr<TcpConnectionSniffer> sniffer;
  std::thread loop;
  std::map<int, int> seen;

  explicit Live(const Netdevice& dev, std::shared_ptr<CaptureGroup> group = nullptr) {
    CaptureSettings s;
    s.bufferSize = 4 << 20;
    s.snapLen = 65535;
    s.timeoutMs = 0;  // raised to the platform minimum
    auto t = transcript;
    SnifferOrError sn = NewTcpConnectionSniffer(dev, s, latency, [t] {
      auto h = std::make_unique<tests::recording::RecordingHandler>(t);
      h->policy = [](bool, stream::TcpReader&) { return stream::DecoderResponse::kConsumed; };
      return h;
    });
    EXPECT_TRUE(sn.ok()) << sn.status();
    if (!sn.ok()) return;
    sniffer = std::move(*sn);
    if (group) sniffer->group = std::move(group);
    sniffer->ConnectionEvent = events;
    loop = std::thread([this] { EXPECT_TRUE(sniffer->Run(100).ok()); });
  }
  // Waits until n connections were closed (bounded).
  void AwaitCloses(int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen[4] + seen[5] < n && std::chrono::steady_clock::now() < deadline) {
      if (auto e = events->recv_for(std::chrono::milliseconds(50))) seen[int(*e)]++;
    }
  }
  void Join() {
    if (loop.joinable()) loop.join();
  }
};

// One client exchange; true when "pong" came back.
inline bool Ping(uint16_t port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::write(c, "ping", 4) == 4;
  char buf[8] = {};
  ok = ok && ::read(c, buf, sizeof buf) == 4;
  ::close(c);
  return ok;
}

}  // namespace zq::agents::proto::tcp::sniffer::testing
