#include "core/sync/task.h"

#include <pthread.h>
#include <sched.h>

#include <utility>

#include "core/sync/task_registry.h"
#include "process/exit.h"
#include "process/fault.h"

namespace zq::core::sync {
namespace {

thread_local std::string task_name = "main";

}  // namespace

const std::string& CurrentTaskName() { return task_name; }

bool DeferWakeUps() {
  sched_param param{};
  param.sched_priority = 0;  // the only priority of SCHED_BATCH
  // 0: the calling thread (Linux scheduling policies are per thread).
  return sched_setscheduler(0, SCHED_BATCH, &param) == 0;
}

Task StartTask(std::string name, std::function<void()> fn) {
  // Task starts are rare; their stacks are kept for the task profiles.
  std::vector<uintptr_t> creator = detail::CreatingStack();
  detail::CountTaskStart(creator, name);
  return Task(std::thread([name = std::move(name), fn = std::move(fn), creator = std::move(creator)]() mutable {
    task_name = name;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    struct Listed {
      uint64_t id;
      ~Listed() { detail::UnregisterTask(id); }
    } listed{detail::RegisterTask(name, creator)};
    if (auto fault = process::CatchFault(fn)) {
      process::DieWithFault(kTaskFaultStatus, "panic in task " + task_name, *fault);
    }
  }));
}

}  // namespace zq::core::sync
