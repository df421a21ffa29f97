// Test helpers for the sibling-agent link: a unix-socket listener in a
// temporary directory, a handler that reads until the connection drops,
// the lines a peer wrote to a file, and a check-in recorder. The log capture is log/testing/captured_log.h.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/link/connect_agents.h"
#include "core/sync/chan.h"

namespace zq::agents::common::testing {

// Listens on `path`; accepted descriptors arrive on accepted().
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (!accepted_->send(c)) ::close(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    accepted_->close();
    while (auto c = accepted_->try_recv()) ::close(*c);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  // The next accepted descriptor (the caller closes it), or -1 after the
  // time-out.
  int Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto c = accepted_->recv_for(timeout);
    return c ? *c : -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::shared_ptr<core::sync::Chan<int>> accepted_ = std::make_shared<core::sync::Chan<int>>(64);
  std::thread thread_;
};

// A link handler that blocks on the connection until it fails or ends, or
// the restart signal closes, then asks for a redial.
inline CommFuncExitcode ReadUntilDropped(UnixConn& conn, const MulticloseSignal& restart) {
  char buf[64];
  while (!restart.Closed()) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
  }
  return kCommRedial;
}

// The lines of a text file (a peer's record of what it saw).
inline std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Waits (bounded, about 10 s) until the file has at least n lines; returns
// its lines either way.
inline std::vector<std::string> WaitLines(const std::string& path, size_t n) {
  std::vector<std::string> got;
  for (int i = 0; i < 2000; ++i) {
    got = Lines(path);
    if (got.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

// Check-in reports of the link, in order.
class CheckinLog {
 public:
  void Update(const std::string& task, const std::string& status) {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(task + ":" + status);
  }
  std::vector<std::string> reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  size_t Count(const std::string& report) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& r : reports_) n += r == report;
    return n;
  }
  std::string Last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_.empty() ? "" : reports_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> reports_;
};

}  // namespace zq::agents::common::testing
