#include "agents/common/link/connect_agents.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "agents/checkin/checkin.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "core/sync/wait_group.h"
#include "keelhold/keelhold.h"
#include "log/log.h"

namespace zq::agents::common {
namespace {

namespace sync = ::zq::core::sync;

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(LinkOptions options, std::shared_ptr<sync::Event> exitRequest, std::vector<CommFunc> handlers)
      : options_(std::move(options)),
        clock_(options_.Clock != nullptr ? *options_.Clock : sync::SystemClock()),
        exitRequest_(std::move(exitRequest)),
        done_(std::make_shared<sync::Event>()) {
    for (auto& h : handlers) handlers_.push_back(Handler{std::move(h), false});
  }

  std::shared_ptr<sync::Event> done() const { return done_; }

  // The link body; run again after a fault, it goes on where it was.
  void Body() {
    if (!begun_) {
      begun_ = true;
      Report("Started");
      StartExitWatcher();
    }
    Loop();
    intStop_.Close();
    Report("Exited");
    bodyEnded_.Fire();
  }

 private:
  struct Handler {
    CommFunc fn;
    bool finished;  // answered 1: not started again
  };

  void Report(const char* status) {
    if (options_.CheckinName.empty()) return;
    if (options_.Checkin) {
      options_.Checkin(options_.CheckinName, status);
    } else {
      checkin::Update(options_.CheckinName, status, "");
    }
  }

  void StartExitWatcher() {
    auto self = shared_from_this();
    sync::StartTask("linkExitWatch", [self] {
      sync::Select()
          .On(self->intStop_.Ch(), [] {})
          .On(*self->exitRequest_, [&] { self->intStop_.Close(); })
          .Wait();
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->DropConnectionLocked();
      }
      self->running_.Wait();
      self->bodyEnded_.Wait();
      self->done_->Fire();
    });
  }

  // REQUIRES: mu_ held.
  void DropConnectionLocked() {
    if (conn_) {
      conn_->Shutdown();
      conn_.reset();
    }
    restart_->Close();
  }

  void Loop() {
    for (;;) {
      running_.Wait();
      // A connection that ended (the peer hung up, or sent what cannot be
      // read) is dialed again after the same wait as a failed dial: a peer
      // that breaks every connection at once must not get a redial loop.
      if (std::exchange(connected_, false) && !HandlersFinished()) Pause();
      absl::StatusOr<std::shared_ptr<UnixConn>> dialed = absl::CancelledError("stopping");
      {
        std::lock_guard<std::mutex> lock(mu_);
        std::erase_if(handlers_, [](const Handler& h) { return h.finished; });
        // The request is looked at here too, not only by the exit watcher,
        // so that a stop made before the body ran never lets it dial.
        if (handlers_.empty() || exitRequest_->IsSet()) intStop_.Close();
        DropConnectionLocked();
        if (!intStop_.Closed()) {
          dialed = DialUnix(options_.Path);
          if (dialed.ok()) conn_ = *dialed;
        }
      }
      if (intStop_.Closed()) return;
      if (!dialed.ok()) {
        DialFailed(dialed.status());
        continue;
      }
      Report("OK");
      peerWarned_ = false;
      std::lock_guard<std::mutex> lock(mu_);
      if (conn_ && !intStop_.Closed()) {
        StartHandlersLocked();
        connected_ = true;
      }
    }
  }

  // Every handler answered 1: the link is about to end, not to redial.
  bool HandlersFinished() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::all_of(handlers_.begin(), handlers_.end(), [](const Handler& h) { return h.finished; });
  }

  // kRedialDelay on the link's clock, cut short by a stop.
  void Pause() {
    sync::Timer wait = clock_.NewTimer(kRedialDelay);
    sync::Select().Recv(wait.C(), [](auto) {}).On(intStop_.Ch(), [] {}).Wait();
  }

  void DialFailed(const absl::Status& err) {
    Report("Error");
    ++failedDials_;
    if (failedDials_ % kDialWarnEvery == 0) {
      log::Warnln("error dialing connection:", std::string(err.message()));
    } else if (absl::IsPermissionDenied(err) && !peerWarned_) {
      // A stranger on our socket is worth saying at once, and once.
      log::Warnln("error dialing connection:", std::string(err.message()));
      peerWarned_ = true;
    }
    Pause();
  }

  // REQUIRES: mu_ held, conn_ set.
  void StartHandlersLocked() {
    restart_ = std::make_shared<MulticloseSignal>("restartActive2");
    auto self = shared_from_this();
    for (size_t i = 0; i < handlers_.size(); ++i) {
      running_.Add(1);
      sync::StartTask("linkHandler", [self, i, conn = conn_, restart = restart_, fn = handlers_[i].fn] {
        const CommFuncExitcode code = fn(*conn, *restart);
        {
          std::lock_guard<std::mutex> lock(self->mu_);
          if (code == kCommFinished) {
            self->handlers_[i].finished = true;
          } else {
            conn->Shutdown();
            restart->Close();
            if (code != kCommRedial) self->intStop_.Close();
          }
        }
        self->running_.Done();
      });
    }
  }

  const LinkOptions options_;
  sync::Clock& clock_;
  const std::shared_ptr<sync::Event> exitRequest_;
  const std::shared_ptr<sync::Event> done_;
  MulticloseSignal intStop_{"intActive"};
  sync::Event bodyEnded_;
  sync::WaitGroup running_;  // handler tasks of the current connection

  std::mutex mu_;  // the link lock
  std::vector<Handler> handlers_;                                                      // guarded by mu_
  std::shared_ptr<UnixConn> conn_;                                                     // guarded by mu_
  std::shared_ptr<MulticloseSignal> restart_ = std::make_shared<MulticloseSignal>("restartActive");  // guarded by mu_

  // Used by the body only.
  bool begun_ = false;
  bool connected_ = false;  // handlers were started on the current connection
  bool peerWarned_ = false;
  uint64_t failedDials_ = 0;
};

}  // namespace

std::shared_ptr<sync::Event> ConnectAgents(LinkOptions options, std::shared_ptr<sync::Event> exitRequest,
                                           std::vector<CommFunc> handlers) {
  if (handlers.empty()) {
    auto done = std::make_shared<sync::Event>();
    done->Fire();
    return done;
  }
  if (!exitRequest) exitRequest = std::make_shared<sync::Event>();
  TaskStarter starter = options.Starter;
  const std::string taskName = options.CheckinName.empty() ? "connectAgents" : options.CheckinName;
  auto link = std::make_shared<Link>(std::move(options), std::move(exitRequest), std::move(handlers));
  auto done = link->done();
  std::function<void()> body = [link] { link->Body(); };
  if (starter) {
    starter(std::move(body));
  } else {
    sync::StartTask(taskName, [body = std::move(body)] { keelhold::Run(body); });
  }
  return done;
}

}  // namespace zq::agents::common
