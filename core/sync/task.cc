#include "core/sync/task.h"

#include <pthread.h>

#include <utility>

#include "core/sync/exit.h"
#include "core/sync/fault.h"

namespace zq::core::sync {
namespace {

thread_local std::string task_name = "main";

}  // namespace

const std::string& CurrentTaskName() { return task_name; }

Task StartTask(std::string name, std::function<void()> fn) {
  return Task(std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    task_name = name;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    if (auto fault = CatchFault(fn)) {
      DieWithFault(kTaskFaultStatus, "panic in task " + task_name, *fault);
    }
  }));
}

}  // namespace zq::core::sync
