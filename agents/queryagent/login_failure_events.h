// SampleLoginFailureEvents: failed logins per second.
//
// Contract: between two ticks counts the login events (0 host blocked,
// 1 access denied, anything else other); each tick sends the gauges
// "host.auth.blocked.tput", "host.auth.failure.tput" and
// "host.auth.other.tput", zeros included, then starts again from zero.
// When the login queue is closed the task fires `loginEventsDone` (when
// given) and returns; when the tick queue is closed it returns without
// firing it. Either way, logins counted since the last tick first go out
// in one last sample (stamped one second after that tick), so none
// counted before the stop is lost.
#pragma once

#include <memory>

#include "agents/proto/mysql/sink/login_events.h"
#include "agents/queryagent/stats_task.h"
#include "core/sync/event.h"

namespace zq::agents::queryagent {

using proto::mysql::LoginEvent;
using proto::mysql::LoginFailureQueue;

void SampleLoginFailureEvents(LoginFailureQueue& logins, TickQueue& ticks, StatsQueue& stats,
                              const StatsTaskSettings& settings, core::sync::Event* loginEventsDone);

}  // namespace zq::agents::queryagent
