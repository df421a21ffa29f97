// Where the cycle in flight stands: its request seen in part or whole, its
// reply begun or over. The value is read anywhere; it is moved only
// through the named steps below, so every change of it is a call a reader
// can search for.
#pragma once

#include <cstdint>

namespace zq::agents::proto::mysql {

enum class MySQLTransactionState : uint8_t {
  kIdle = 0, kRequestStarted = 1, kRequestComplete = 2, kResponseStarted = 3, kResponseComplete = 4,
};

class TransactionState {
 public:
  operator MySQLTransactionState() const { return s_; }

  // The cycle is over (or was forgotten): the next request starts one.
  void Idle() { s_ = MySQLTransactionState::kIdle; }
  // A request's command byte is read; its packet may still be arriving.
  void RequestStarted() { s_ = MySQLTransactionState::kRequestStarted; }
  // The request is decoded (or judged): its reply is awaited.
  void RequestComplete() { s_ = MySQLTransactionState::kRequestComplete; }
  // The reply's first bytes are in.
  void ResponseStarted() { s_ = MySQLTransactionState::kResponseStarted; }
  // The reply is over (or is not followed further): the cycle may end.
  void ResponseComplete() { s_ = MySQLTransactionState::kResponseComplete; }

 private:
  MySQLTransactionState s_ = MySQLTransactionState::kIdle;
};

}  // namespace zq::agents::proto::mysql
