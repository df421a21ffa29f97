// ConnectionIdentity: who one captured connection is (the server's id for
// it and its start, the user, database and client address its events
// name) and the login, change of user or change of database that waits for
// the server's answer. The session changes it only through the methods
// below, each named for what the session saw happen on the wire.
//
// Contract:
// - One per session, used only by the task that carries the connection;
//   no locking.
// - The identity texts handed to events are built once per change of
//   user, database or origin and shared by every event after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/proto/mysql/identity_placeholders.h"
#include "agents/proto/query/shared_text.h"

namespace zq::agents::proto::mysql {

class ConnectionIdentity {
 public:
  uint32_t connectionId() const { return connectionId_; }
  uint32_t connectionTs() const { return connectionTs_; }
  const std::string& user() const { return user_; }
  const std::string& database() const { return database_; }
  const std::string& origin() const { return origin_; }
  // The identity a login or change of user waits to have confirmed.
  const std::string& pendingUser() const { return changeUser_; }
  const std::string& pendingDatabase() const { return changeDatabase_; }
  bool identityPending() const { return !changeUser_.empty(); }
  bool databaseChangePending() const { return !changeDatabase_.empty(); }

  // ---- the server connection ----
  // The server's greeting gives the connection's id.
  void GreetingSeen(uint32_t connectionId) { connectionId_ = connectionId; }
  // The connection's start, in whole seconds of capture time.
  void StartedAt(uint32_t secs) { connectionTs_ = secs; }
  // The client's address, taken from the first request seen.
  void OriginSeen(std::string origin) { origin_ = std::move(origin); }
  // A greeting that refuses the client's host: the connection is nobody,
  // from `client`.
  void HostRefused(std::string client);

  // ---- logins (a handshake response or COM_INIT_DB) ----
  // A handshake response names the identity the login asks for
  // (placeholders for what it leaves out).
  void LoginSeen(const std::string& user, const std::string& database);
  // COM_INIT_DB asks for another database for the same user; the server's
  // answer is read like a login's, but a refusal keeps the identity.
  void InitDbSeen(std::string database);
  // The server took the login (or went on with its authentication).
  void LoginConfirmed();
  // The server refused it: a refused login (not a refused COM_INIT_DB)
  // leaves placeholders.
  void LoginRefused();
  // The text of the login's event: "LOGIN user=U[ db=D]".
  std::string LoginText() const;

  // ---- changes of user (COM_CHANGE_USER) ----
  void ChangeUserBegun(std::string user, std::string database);
  // A new command: no change of user waits for its outcome.
  void CommandBegun() { changeUser_.clear(); }
  // The server took the change of user, and the session was cleared: the
  // server connection of `before` (the identity as it was before the
  // clear) goes on with the user and database it asked for.
  void ChangeUserConfirmed(const ConnectionIdentity& before);
  // "COM_CHANGE_USER PHASE (user=U db=D) --", the head of its debug lines.
  std::string ChangeUserPrefix(std::string_view phase) const;

  // ---- changes of database (USE) ----
  // Applied only when the server answers OK.
  void ChangeDatabasePending(std::string database) { changeDatabase_ = std::move(database); }
  // REQUIRES: databaseChangePending().
  void ChangeDatabaseConfirmed() {
    database_ = changeDatabase_;
    changeDatabase_.clear();
  }

  // A statement on a connection whose login the capture missed: its
  // events name placeholders.
  void StatementSeen() {
    if (database_.empty()) database_ = kUnknownDatabase;
    if (user_.empty()) user_ = kUnknownUser;
  }

  // ---- hints of the sibling metrics agent ----
  // With nothing in flight the hint names the connection as it is now: its
  // id, its user, and its database where the connection's is unknown.
  void IdleHintApplied(uint32_t id, const std::string& user, const std::string& database);
  // With a request in flight (REQUIRES: id >= connectionId()), only parts
  // that tell more than the connection's own are taken; `hintId` is the id
  // as the hint wrote it, `endpoint` the hint's address, for the debug line.
  void HintApplied(uint32_t id, uint64_t hintId, std::string_view endpoint, const std::string& user,
                   const std::string& database);

  // The login, change of user or of database pending is over (or was not
  // one).
  void ForgetPending() {
    changeUser_.clear();
    changeDatabase_.clear();
  }
  // The connection is forgotten; its origin stays (the key is the same
  // client's).
  void Clear();

  // ---- the texts an event takes ----
  const query::SharedText& UserText() { return userText_.Of(user_); }
  const query::SharedText& DatabaseText() { return databaseText_.Of(database_); }
  const query::SharedText& OriginText() { return originText_.Of(origin_); }

 private:
  // Rebuilt only when the text it shares differs from the current one.
  // `kByName`: the text comes from the calling thread's names (SharedName),
  // the same for every connection with those bytes.
  template <bool kByName>
  struct SharedIdentity {
    [[gnu::always_inline]] const query::SharedText& Of(const std::string& current) {
      if (!text.Holds(current)) text = kByName ? SharedName(current) : query::SharedText(current);
      return text;
    }
    query::SharedText text;
  };
  // User and database names are few and shared by many connections: one
  // text per name and thread lets an event reused for another connection
  // of the same user keep its texts without touching a reference count.
  static query::SharedText SharedName(const std::string& name);

  uint32_t connectionId_ = 0;
  uint32_t connectionTs_ = 0;
  std::string user_;
  std::string database_;
  std::string origin_;
  std::string changeUser_;
  std::string changeDatabase_;
  // The COM_INIT_DB cycle in flight stands for a login (not a change of
  // database): only a failed login loses the connection's identity.
  bool loginInFlight_ = false;
  SharedIdentity<true> userText_, databaseText_;
  SharedIdentity<false> originText_;  // a client's address and port: its own
};

}  // namespace zq::agents::proto::mysql
