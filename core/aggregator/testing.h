// Test doubles for the senders: a client that records (and can fail) its
// writes, and a logger that records its lines. Both may be shared by the
// sender task and the test thread. And a real peer for the stream client:
// a unix listener in a temporary directory.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/client.h"
#include "core/aggregator/logger.h"

namespace zq::core::aggregator::testing {

// One ordered transcript of writes ("write:<n bytes>") and log lines, so a
// test can tell which came first.
class Transcript {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // Waits (at most 5 s) until an entry containing `part` is there.
  bool WaitFor(const std::string& part) const {
    for (int i = 0; i < 500; ++i) {
      for (const std::string& e : Entries()) {
        if (e.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class RecordingClient final : public Client {
 public:
  explicit RecordingClient(bool packet, Transcript* transcript = nullptr)
      : packet_(packet), transcript_(transcript) {}

  std::string Addr() const override { return "rec"; }
  absl::Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (transcript_) transcript_->Add("close");
    return absl::OkStatus();
  }
  bool IsPacketOriented() const override { return packet_; }
  void Reset() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++resets_;
  }
  WriteResult Write(std::span<const uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (transcript_) transcript_->Add("write:" + std::to_string(bytes.size()));
    if (failNext_ > 0) {
      --failNext_;
      return {0, absl::UnavailableError("write failed on purpose")};
    }
    writes_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (shortNext_ > 0) {
      --shortNext_;
      return {static_cast<int64_t>(bytes.size()) - 1, absl::OkStatus()};
    }
    return {static_cast<int64_t>(bytes.size()), absl::OkStatus()};
  }

  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  int resets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return resets_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  void FailNext(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    failNext_ = n;
  }
  void ShortNext(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    shortNext_ = n;
  }

 private:
  const bool packet_;
  Transcript* const transcript_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  int resets_ = 0, failNext_ = 0, shortNext_ = 0;
  bool closed_ = false;
};

struct FatalCalled : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RecordingLogger final : public Logger {
 public:
  explicit RecordingLogger(Transcript* transcript) : transcript_(transcript) {}
  void Print(std::string_view line) override { transcript_->Add("log:" + std::string(line)); }
  [[noreturn]] void Fatal(std::string_view line) override {
    transcript_->Add("fatal:" + std::string(line));
    throw FatalCalled(std::string(line));
  }

 private:
  Transcript* const transcript_;
};

// A listening unix stream socket in a fresh temporary directory.
struct UnixPeer {
  std::filesystem::path dir, path;
  int fd = -1;
  UnixPeer() {
    char tmpl[] = "/tmp/zq-aggr-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir / "sock";
    Listen();
  }
  UnixPeer(const UnixPeer&) = delete;
  UnixPeer& operator=(const UnixPeer&) = delete;
  bool Listen(int backlog = 8) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, backlog) == 0;
  }
  void Stop() {
    ::close(fd);
    fd = -1;
    std::filesystem::remove(path);
  }
  // The next connection, or -1 after the time-out.
  int Accept(int timeoutMs = 1000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept(fd, nullptr, nullptr);
  }
  ~UnixPeer() {
    ::close(fd);
    std::filesystem::remove_all(dir);
  }
};

// Reads until `want` bytes, the end of the stream, or a second without data.
inline std::string ReadAll(int conn, size_t want = std::numeric_limits<size_t>::max()) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) break;
    ssize_t n = ::read(conn, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace zq::core::aggregator::testing
