#include "core/sync/task.h"

#include <pthread.h>
#include <unistd.h>

#include <utility>

#include "core/sync/exit.h"
#include "core/sync/fault.h"
#include "core/sync/profiling.h"

namespace zq::core::sync {
namespace {

thread_local std::string task_name = "main";

}  // namespace

const std::string& CurrentTaskName() { return task_name; }

Task StartTask(std::string name, std::function<void()> fn) {
  // The starting stack, for the profiles of live tasks and task starts.
  std::vector<void*> started = profiling::CaptureStartStack();
  profiling::RecordStart(started);
  return Task(std::thread([name = std::move(name), fn = std::move(fn), started = std::move(started)]() mutable {
    task_name = name;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    const pid_t tid = gettid();
    profiling::AddLiveTask(name, tid, std::move(started));
    struct Leave {
      pid_t tid;
      ~Leave() { profiling::RemoveLiveTask(tid); }
    } leave{tid};
    if (auto fault = CatchFault(fn)) {
      DieWithFault(kTaskFaultStatus, "panic in task " + task_name, *fault);
    }
  }));
}

}  // namespace zq::core::sync
