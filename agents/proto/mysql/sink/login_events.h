// Failed logins as the login-failure statistics see them.
//
// Contract: the agent frame makes the queue (64 entries) and hands it to
// the decoders' sink (event_sink.h), which waits while the queue is full
// (the statistics task drains it) and returns at once once the queue is
// closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sync/chan.h"

namespace zq::agents::proto::mysql {

enum class LoginEvent : uint8_t {
  kHostRefused = 0,   // refused greeting (1129, 1130) or login error 1129
  kAccessDenied = 1,  // login errors 1045 and 1698
  kOtherError = 2,    // any other login error
};

using LoginFailureQueue = core::sync::Chan<LoginEvent>;
inline constexpr size_t kLoginFailureQueueSize = 64;

// The class of a login reply's error code.
inline LoginEvent LoginEventOf(uint16_t code) {
  if (code == 1045 || code == 1698) return LoginEvent::kAccessDenied;
  if (code == 1129) return LoginEvent::kHostRefused;
  return LoginEvent::kOtherError;
}

}  // namespace zq::agents::proto::mysql
