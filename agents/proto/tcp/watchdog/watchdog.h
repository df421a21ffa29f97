// Watchdog: the network watchdog task of a live capture.
//
// Once a minute it recomputes the binding signature and looks at whether
// requests and responses are still captured (see WatchdogCheck). When the
// bindings change, stay unresolvable, or no traffic was seen for 61
// minutes, it writes the reason as a warning, arms a forced process exit
// (status 0, 20 s later) so the agent ends even when the orderly stop
// hangs, calls notSniffed for the no-traffic case, breaks every capture
// loop (on a task of its own) and waits for the orderly stop to fire
// `quit`. When `quit` fires first, it arms the forced exit with 10 s and
// breaks the capture loops. It drives the check-in state of the capture:
// Ok while both directions flow, Error (empty text) from the second quiet
// minute on.
//
// Watchdog never returns in the agent: once it has acted it waits for the
// process to end. A fault inside it is caught here: with the exit armed the
// process exits at once (status 0), otherwise the watchdog ends silently
// and the capture goes on without it.
//
// WatchdogEnv holds what tests replace: the clock, the interface listing
// behind the signature, the activity flags, how loops are broken and how
// the process exits, and a halt event that ends the final wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/checkin/state.h"
#include "agents/proto/tcp/sniffer/capture_group.h"
#include "agents/proto/tcp/sniffer/netdevice.h"
#include "core/sync/clock.h"
#include "core/sync/event.h"

namespace zq::agents::proto::tcp::watchdog {

inline constexpr std::chrono::seconds kWatchdogPeriod{60};
inline constexpr std::chrono::seconds kExitAfterMessage{20};
inline constexpr std::chrono::seconds kExitAfterQuit{10};

struct WatchdogEnv {
  core::sync::Clock* clock = &core::sync::SystemClock();
  sniffer::InterfaceLister lister = sniffer::SystemInterfaces;
  // The sniffers watched: the defaults below read their activity flags and
  // break their loops (null: none; no traffic is ever seen).
  std::shared_ptr<sniffer::CaptureGroup> capture;
  // Read-and-clear of the capture's activity flags.
  std::function<bool()> takeRequestActivity;   // empty: the capture group's flags
  std::function<bool()> takeResponseActivity;  // empty: the capture group's flags
  std::function<void()> breakLoops;            // empty: the capture group's BreakLoops
  std::function<void(int status)> exitProcess;  // empty: process::ExitProcess
  // Called after each minute's check (tests wait on it).
  std::function<void()> checked;
  // Fired by tests only: ends the watchdog's final wait, and a forced exit
  // not yet due, so the task returns.
  std::shared_ptr<core::sync::Event> halt;
};

// The frame's arguments, in this order: the device list (capture-device
// when set, else empty), the binding text as configured, the IPv6 switch,
// the quit event the orderly stop fires, the "Pcap" check-in state and the
// no-traffic callback.
void Watchdog(std::vector<std::string> devices, std::string binding, bool ipv6,
              std::shared_ptr<core::sync::Event> quit, std::shared_ptr<checkin::State> pcap,
              std::function<void()> notSniffed, WatchdogEnv env = {});

}  // namespace zq::agents::proto::tcp::watchdog
