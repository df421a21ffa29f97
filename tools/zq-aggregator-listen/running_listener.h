// A Listener serving on its own thread, collecting what it receives, for
// tests of the senders over real sockets.
#pragma once

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/zq-aggregator-listen/listener.h"

namespace zq::tools::aggrlisten {

class RunningListener {
 public:
  RunningListener()
      : listener_({.onPoints =
                       [this](const std::string&, std::vector<Point>& points) {
                         std::lock_guard<std::mutex> lock(mu_);
                         for (Point& p : points) points_.push_back(std::move(p));
                       },
                   .onProblem =
                       [this](const std::string&, const std::string& problem) {
                         std::lock_guard<std::mutex> lock(mu_);
                         problems_.push_back(problem);
                       }}) {
    (void)!::pipe(stop_);
  }
  ~RunningListener() {
    Stop();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  Listener& listener() { return listener_; }
  void Start() {
    thread_ = std::thread([this] { (void)listener_.Run(stop_[0]); });
  }
  // Stops serving and closes every socket (the unix socket file goes).
  void Stop() {
    if (!thread_.joinable()) return;
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    listener_.Close();
    (void)!::read(stop_[0], &c, 1);
  }

  // Waits (at most 10 s) until `n` points arrived; returns them all.
  std::vector<Point> WaitForPoints(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (points_.size() >= n) return points_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(mu_);
    return points_;
  }
  std::vector<Point> Points() {
    std::lock_guard<std::mutex> lock(mu_);
    return points_;
  }
  std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> lock(mu_);
    return problems_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    points_.clear();
  }

 private:
  Listener listener_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Point> points_;
  std::vector<std::string> problems_;
};

}  // namespace zq::tools::aggrlisten
