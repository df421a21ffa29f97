/*
 * Holds one connection's identity and the identity a login, COM_INIT_DB, change of user or USE
 * waits to have confirmed. The Seen and Begun methods fill changeUser_ and changeDatabase_, and
 * the Confirmed methods copy them into user_ and database_. LoginRefused relies on loginInFlight_
 * to tell a refused login from a refused COM_INIT_DB. Hints from the metrics agent replace the id,
 * user or database only where they add something.
 */
#include "agents/proto/mysql/session/connection_identity.h"

#include <array>
#include <functional>
#include <limits>

#include "agents/proto/mysql/codec/names.h"
#include "agents/proto/mysql/debug.h"

namespace zq::agents::proto::mysql {
namespace {

// Both placeholders count as no database, so LoginText leaves them out.
bool IsPlaceholderDb(const std::string& db) { return db == kUnknownDatabase || db == kNullDatabase; }

}  // namespace

query::SharedText ConnectionIdentity::SharedName(const std::string& name) {
  // A few slots, each holding the last name that hashed to it: names beyond
  // them (or too long to be worth keeping) get a text of their own, as
  // they would without the slots.
  constexpr size_t kSlots = 64, kLongest = 64;
  if (name.empty() || name.size() > kLongest) return query::SharedText(name);
  thread_local std::array<query::SharedText, kSlots> names;
  // Two names that hash to one slot replace each other and build a new text each time; a name
  // asked for again gets the same text.
  query::SharedText& slot = names[std::hash<std::string>{}(name) % kSlots];
  if (!slot.Holds(name)) slot = query::SharedText(name);
  return slot;
}

void ConnectionIdentity::HostRefused(std::string client) {
  ForgetPending();
  database_ = kNullDatabase;
  user_ = kUnknownUser;
  origin_ = std::move(client);
}

void ConnectionIdentity::LoginSeen(const std::string& user, const std::string& database) {
  // Empty fields become placeholders, so the login's event and a confirmed login always name
  // something.
  changeDatabase_ = database.empty() ? std::string(kNullDatabase) : database;
  changeUser_ = user.empty() ? std::string(kUnknownUser) : user;
  loginInFlight_ = true;
}

void ConnectionIdentity::InitDbSeen(std::string database) {
  // The user stays as it is; clearing the flag makes a refusal keep the identity.
  changeUser_ = user_;
  changeDatabase_ = std::move(database);
  loginInFlight_ = false;
}

void ConnectionIdentity::LoginConfirmed() {
  // The pending fields stay set; identityPending() is true until CommandBegun or ForgetPending.
  user_ = changeUser_;
  database_ = changeDatabase_;
}

void ConnectionIdentity::LoginRefused() {
  if (!loginInFlight_) return;
  database_ = kNullDatabase;
  user_ = kUnknownUser;
}

std::string ConnectionIdentity::LoginText() const {
  std::string text = "LOGIN user=" + changeUser_;
  // User "app" with db "shop" gives "LOGIN user=app db=shop"; with a placeholder db it gives
  // "LOGIN user=app".
  if (!changeDatabase_.empty() && !IsPlaceholderDb(changeDatabase_)) text += " db=" + changeDatabase_;
  return text;
}

void ConnectionIdentity::ChangeUserBegun(std::string user, std::string database) {
  changeUser_ = std::move(user);
  changeDatabase_ = std::move(database);
}

void ConnectionIdentity::ChangeUserConfirmed(const ConnectionIdentity& before) {
  // The id and start come from before because Clear zeroed them here; user and database come from
  // before's pending fields, which were cleared here too.
  connectionId_ = before.connectionId_;
  connectionTs_ = before.connectionTs_;
  user_ = before.changeUser_;
  database_ = before.changeDatabase_;
}

std::string ConnectionIdentity::ChangeUserPrefix(std::string_view phase) const {
  return "COM_CHANGE_USER " + std::string(phase) + " (user=" + changeUser_ + " db=" + changeDatabase_ + ") --";
}

void ConnectionIdentity::IdleHintApplied(uint32_t id, const std::string& user, const std::string& database) {
  connectionId_ = id;
  if (ValidUserName(user)) user_ = user;
  // The database is taken only where the current one is empty or a placeholder. The user is taken
  // whenever it is valid, even over a known one.
  if ((database_.empty() || database_ == kNullDatabase || database_ == kUnknownDatabase) && database_ != database &&
      ValidDatabaseName(database)) {
    database_ = database;
  }
}

void ConnectionIdentity::HintApplied(uint32_t id, uint64_t hintId, std::string_view endpoint,
                                     const std::string& user, const std::string& database) {
  // A part is taken only when it differs, is not the unknown placeholder, and is valid. With
  // nothing to take, there is neither a change nor a debug line.
  const bool takeUser = user != user_ && user != kUnknownUser && ValidUserName(user);
  const bool takeDb = database != database_ && database != kUnknownDatabase && ValidDatabaseName(database);
  const bool takeId = id != connectionId_;
  if (!(takeUser || takeDb || takeId)) return;
  static const std::string star = "*";
  // When the hint's id does not fit in 32 bits, the line shows both the id taken and the id the
  // hint wrote.
  if (hintId > std::numeric_limits<uint32_t>::max()) {
    Debugf("OnConninfo: update {} [{}][{}][{}] -> [{}({})][{}][{}]", endpoint, connectionId_, user_, database_, id,
           hintId, takeUser ? user : star, takeDb ? database : star);
  } else if (takeId) {
    Debugf("OnConninfo: update {} [{}][{}][{}] -> [{}][{}][{}]", endpoint, connectionId_, user_, database_, id,
           takeUser ? user : star, takeDb ? database : star);
  } else {
    Debugf("OnConninfo: update {} [{}][{}][{}] -> [*][{}][{}]", endpoint, connectionId_, user_, database_,
           takeUser ? user : star, takeDb ? database : star);
  }
  if (takeUser) user_ = user;
  if (takeDb) database_ = database;
  if (takeId) connectionId_ = id;
}

void ConnectionIdentity::Clear() {
  // origin_ is kept.
  ForgetPending();
  user_.clear();
  database_.clear();
  connectionId_ = 0;
  connectionTs_ = 0;
}

}  // namespace zq::agents::proto::mysql
