// Case tables leave trailing expectations out where they do not apply.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/proto/mysql/codec/login.h"
#include "agents/proto/mysql/sink/login_events.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/testing/conversation.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace testing;  // NOLINT: the test vocabulary

constexpr uint32_t kCaps41 =
    kCapLongPassword | kCapProtocol41 | kCapSecureConnection | kCapPluginAuth | kCapTransactions;

// With ssl false the greeting's low capability half is 0xF7FF with kCapSsl cleared; with ssl true
// the bit is set again. That one bit is the only thing that differs between the two greetings, so
// a test can choose whether a server offers TLS.
Buf Greeting(bool ssl = false) {
  const uint16_t capsLow = uint16_t(0xF7FF & ~(ssl ? 0 : kCapSsl)) | (ssl ? kCapSsl : 0);
  return Pkt(Cat({{10}, Z("10.11.6-MariaDB"), Le(77, 4), Text("abcdefgh"), {0}, Le(capsLow, 2), {8},
                  Le(2, 2), Le(0x81BF, 2), {21}, Buf(10, 0), Z("ijklmnopqrst"), Z("mysql_native_password")}));
}

// A protocol-4.1 handshake response.
Buf HandshakeBody(uint32_t caps, std::string_view user, std::string_view db, std::string_view plugin = "",
                    Buf attrs = {}) {
  // Only the 4.1 layout: 4 capability bytes, a maximum packet size, a charset byte, 23 reserved
  // zeros, the user, then 20 bytes of authentication data with their length byte. The database and
  // the plugin name are appended only when their capability bits are set. attrs is appended
  // whatever the flags say, so a case can put malformed attributes or stray trailing bytes behind
  // the body.
  Buf b = Cat({Le(caps, 4), Le(1 << 24, 4), {45}, Buf(23, 0), Z(user), {20}, Buf(20, 0x5A)});
  if (caps & kCapConnectWithDb) b = Cat({b, Z(db)});
  if (caps & kCapPluginAuth) b = Cat({b, Z(plugin)});
  return Cat({b, attrs});
}
Buf Handshake(std::string_view user, std::string_view db) {
  // kCapConnectWithDb is set only for a non-empty db, so Handshake("app", "") names no database at
  // all; it is not the same as an empty database name. The response is sequence 1, after the
  // greeting's 0.
  return Pkt(HandshakeBody(kCaps41 | (db.empty() ? 0 : kCapConnectWithDb), user, db, "mysql_native_password"), 1);
}

// The server's reply to the handshake response, hence sequence 2; an ERR of the login uses the
// same number.
const Buf kOk = Pkt({0, 0, 0, 2, 0, 0, 0}, 2);
Buf Err(uint16_t code, std::string_view msg = "denied") {
  return Pkt(Cat({{0xFF}, Le(code, 2), Text("#28000"), Text(msg)}), 2);
}
// A COM_QUERY packet: command byte 3, then the statement text, with Pkt's default sequence number.
Buf Query(std::string_view sql) { return Pkt(Cat({{3}, Text(sql)})); }

// Holds the login-failure queue a Conversation reports into, so a case can read back which
// failures its login produced.
struct LoginQueue {
  LoginQueue() : q(std::make_shared<LoginFailureQueue>(kLoginFailureQueueSize)) {}
  std::vector<int> Drain() {
    // try_recv is called until it returns nothing, which empties the queue, so each case sees only
    // the failures it caused, in order.
    std::vector<int> out;
    while (auto e = q->try_recv()) out.push_back(int(*e));
    return out;
  }
  std::shared_ptr<LoginFailureQueue> q;
};

// ---- the parsers ----

struct Parsed {
  Errc e;
  std::string why;
  handshakeResponsePacket p;
};
// Puts the payload in one packet (sequence 1) in one TCP packet of a fresh stream and runs the
// handshake-response parser over it.
Parsed ParseHS(const Buf& payload, bool sslSeen = false) {
  Buf wire = Pkt(payload, 1);
  tcp::stream::tcpStream s;
  pcap::pkt::TcpPacket p;
  p.Payload = wire;
  s.packets.push_back(p);
  tcp::stream::TcpReader r(&s);
  Parsed out;
  out.e = ExtractHandshakeResponse(r, sslSeen, &out.p, &out.why);
  // The reader's offset moves exactly when the parse succeeds: any failed parse leaves the reader
  // where it was.
  EXPECT_EQ(out.e == Errc::kOk, r.GetOffset() != tcp::stream::Offset{}) << "consumes only on success";
  return out;
}

TEST(ExtractHandshakeResponse, Protocol41) {
  // The capability set of a response that names its database; a case with an empty name under this
  // flag gets "null_database" back, where one without the flag gets "".
  const uint32_t db = kCaps41 | kCapConnectWithDb;
  struct Case {
    const char* name;
    Buf payload;
    bool sslSeen;
    Errc want;
    std::string user, database, whyHas;
  } cases[] = {
      {"user and db", HandshakeBody(db, "app", "shop", "mysql_native_password"), false, Errc::kOk, "app", "shop"},
      {"empty db is null_database", HandshakeBody(db, "app", "", "x"), false, Errc::kOk, "app", "null_database"},
      {"no db flag", HandshakeBody(kCaps41, "app", "", "client_ed25519"), false, Errc::kOk, "app", ""},
      {"32-byte user", HandshakeBody(kCaps41, std::string(32, 'u'), "", "p"), false, Errc::kOk, std::string(32, 'u'),
       ""},
      {"33-byte user", HandshakeBody(kCaps41, std::string(33, 'u'), "", "p"), false, Errc::kNotThis},
      {"empty user", HandshakeBody(kCaps41, "", "", "p"), false, Errc::kNotThis},
      {"bad db name", HandshakeBody(db, "app", "a/b", "p"), false, Errc::kCorruptPayload, "", "",
       "invalid database name {a/b}"},
      {"unprintable user", HandshakeBody(kCaps41, "a\x01", "", "p"), false, Errc::kCorruptPayload, "", "",
       "invalid user name"},
      {"one unprintable byte", HandshakeBody(kCaps41, "\x01", "", "p"), false, Errc::kNotThis},
      {"attrs", HandshakeBody(kCaps41 | kCapConnectAttrs, "app", "", "p", Cat({{3}, {1, 'k', 0}})), false, Errc::kOk,
       "app", ""},
      {"attrs 10001", HandshakeBody(kCaps41 | kCapConnectAttrs, "app", "", "p", Cat({{0xFC}, Le(10001, 2)})), false,
       Errc::kCorruptPayload, "", "", "CAP_CONNECT_ATTRS keysLen=10001 err=[<nil>]"},
      {"attrs cut", HandshakeBody(kCaps41 | kCapConnectAttrs, "app", "", "p", {9, 1}), false, Errc::kCorruptPayload,
       "", "", "CAP_CONNECT_ATTRS keysLen=9"},
      {"trailing zeros", HandshakeBody(kCaps41, "app", "", "p", {0, 0, 0}), false, Errc::kOk, "app", ""},
      {"trailing junk", HandshakeBody(kCaps41, "app", "", "p", {0, 7}), false, Errc::kCorruptPayload, "", "",
       "remaining=1 i=0 zero=7!=0"},
      {"no plugin name", Cat({HandshakeBody(kCaps41 & ~kCapPluginAuth, "app", ""), {'x'}}), false,
       Errc::kCorruptPayload, "", "", "keysLen"},
      {"plugin auth cut", Cat({HandshakeBody(kCaps41 & ~kCapPluginAuth, "app", ""), {'x'}}), false,
       Errc::kCorruptPayload},
      {"native name without flag", Cat({HandshakeBody(kCaps41 & ~kCapPluginAuth, "app", ""), Z("mysql_native_password")}),
       false, Errc::kOk, "app", ""},
      {"short fixed part", Buf(20, 0x02), false, Errc::kNotThis},
  };
  // Trailing fields a case leaves out are empty, so user and database are checked only for kOk,
  // and the reason text only when the case gives the part it must contain.
  for (const Case& c : cases) {
    Parsed p = ParseHS(c.payload, c.sslSeen);
    EXPECT_EQ(p.e, c.want) << c.name << ": " << p.why;
    if (c.want == Errc::kOk) {
      EXPECT_EQ(p.p.user, c.user) << c.name;
      EXPECT_EQ(p.p.database, c.database) << c.name;
    }
    if (!c.whyHas.empty()) {
      EXPECT_NE(p.why.find(c.whyHas), std::string::npos) << c.name << ": " << p.why;
    }
  }
}

// The first buffer has an empty auth part followed by 'x','y' with no zero byte behind it. The
// second has one more zero byte before the leftover 'x'. Each is expected to give its own reason
// text.
TEST(ExtractHandshakeResponse, PluginAuthTexts) {
  // PLUGIN_AUTH announced, bytes left behind the auth data that hold no
  // zero byte: the plugin name cannot be read.
  Buf b = Cat({Le(kCaps41, 4), Le(0, 4), {45}, Buf(23, 0), Z("app"), {0}, {'x', 'y'}});
  EXPECT_NE(ParseHS(b).why.find("CAP_PLUGIN_AUTH EOF user=[app]"), std::string::npos);
  b = Cat({Le(kCaps41, 4), Le(0, 4), {45}, Buf(23, 0), Z("app"), {0}, {0}, {'x'}});
  EXPECT_NE(ParseHS(b).why.find("CAP_PLUGIN_AUTH EOF2"), std::string::npos);
}

TEST(ExtractHandshakeResponse, SslRequest) {
  // Only the 32-byte fixed part: capabilities with kCapSsl, a zero maximum packet size, charset
  // and reserved bytes, and no user.
  const Buf req = Cat({Le(kCaps41 | kCapSsl, 4), Le(0, 4), {45}, Buf(23, 0)});
  Parsed p = ParseHS(req, true);
  EXPECT_EQ(p.e, Errc::kOk);
  EXPECT_TRUE(p.p.ssl);
  // The same bytes are only taken as an SSL request once a greeting that offered SSL has been
  // seen. Without one they are missing the user a login needs and are not taken as a handshake
  // response.
  EXPECT_EQ(ParseHS(req, false).e, Errc::kNotThis) << "without an SSL greeting it lacks its user";
}

TEST(ExtractHandshakeResponse, Protocol320) {
  // The old layout: 2 capability bytes, a 3-byte maximum packet size, then the rest. Every case
  // here passes an empty rest and appends its fields with Cat.
  auto body = [](uint16_t caps, std::string_view rest) { return Cat({Le(caps, 2), Le(0xFFFFFF, 3), Text(rest)}); };
  constexpr uint16_t kPlain = kCapLongPassword, kWithDb = kCapLongPassword | kCapConnectWithDb;
  struct Case {
    const char* name;
    Buf payload;
    Errc want;
    std::string user, database;
  } cases[] = {
      {"user only", Cat({body(kPlain, ""), Z("old")}), Errc::kOk, "old", "null_database"},
      {"user with db", Cat({body(kWithDb, ""), Z("old"), Z("scramble"), Z("shop")}), Errc::kOk, "old", "shop"},
      {"db without zero", Cat({body(kWithDb, ""), Z("old"), Z("scramble"), Text("shop")}), Errc::kOk, "old", "shop"},
      {"bytes behind user", Cat({body(kPlain, ""), Z("old"), Text("abc")}), Errc::kNotThis},
      {"flags zero", Cat({body(0, ""), Z("old")}), Errc::kNotThis},
      {"reserved flag", Cat({body(kCapReserved | kPlain, ""), Z("old")}), Errc::kNotThis},
      {"bad db", Cat({body(kWithDb, ""), Z("old"), Z("s"), Z("a.b")}), Errc::kCorruptPayload},
  };
  // A login that names no database under the old protocol gives "null_database", unlike the 4.1
  // case without the flag. The flags read back always fit in 16 bits.
  for (const Case& c : cases) {
    Parsed p = ParseHS(c.payload);
    EXPECT_EQ(p.e, c.want) << c.name;
    if (c.want == Errc::kOk) {
      EXPECT_EQ(p.p.user, c.user) << c.name;
      EXPECT_EQ(p.p.database, c.database) << c.name;
      EXPECT_EQ(p.p.capabilityFlags & ~0xFFFFu, 0u);
    }
  }
}

TEST(ExtractChangeUserPacket, Table) {
  auto parse = [](const Buf& payload, changeUserRequestPacket* out) {
    Buf wire = Pkt(payload);
    tcp::stream::tcpStream s;
    pcap::pkt::TcpPacket p;
    p.Payload = wire;
    s.packets.push_back(p);
    tcp::stream::TcpReader r(&s);
    std::string why;
    Errc e = ExtractChangeUserPacket(r, out, &why);
    return e == Errc::kOk ? std::string("ok") : e == Errc::kNotThis ? std::string("not this") : why;
  };
  struct Case {
    const char* name;
    Buf payload;
    std::string want, user, db;
  } cases[] = {
      {"native", Cat({{17}, Z("bob"), {2, 1, 2}, Z("shop"), {8, 0}, Z("mysql_native_password")}), "ok", "bob", "shop"},
      {"charset only", Cat({{17}, Z("bob"), {0}, Z(""), {8, 0}}), "ok", "bob", "null_database"},
      {"ed25519", Cat({{17}, Z("bob"), {0}, Z(""), {8, 0}, Z("client_ed25519")}), "ok", "bob", "null_database"},
      {"caching_sha2 with attributes",
       Cat({{17}, Z("bob"), {32}, Buf(32, 7), Z("crm"), {45, 0}, Z("caching_sha2_password"), {4, 1, 'a', 1, 'b'}}),
       "ok", "bob", "crm"},
      {"one byte behind db", Cat({{17}, Z("bob"), {0}, Z(""), {8}}), "cannot read auth method remaining=1"},
      {"nothing behind db", Cat({{17}, Z("bob"), {0}, Z("")}), "cannot read auth method"},
      {"not a change user", Cat({{3}, Z("bob")}), "not this"},
      {"empty user", Cat({{17}, Z(""), {0}, Z(""), {8, 0}}), "invalid username {}"},
      {"utf-8 user", Cat({{17}, Z("j\xc3\xb6rg"), {0}, Z(""), {8, 0}}), "ok", "j\xc3\xb6rg", "null_database"},
      {"auth cut", Cat({{17}, Z("bob"), {30, 1}}), "skipping hashed password"},
      {"db cut", Cat({{17}, Z("bob"), {0}, Text("sho")}), "cannot read database"},
      {"bad db", Cat({{17}, Z("bob"), {0}, Z("a/b"), {8, 0}}), "invalid database name {a/b}"},
  };
  // Command byte 17 marks the change of user; the case starting with 3 is refused as not this. The
  // charset takes two bytes here, so a single byte behind the database fails with "remaining=1".
  for (const Case& c : cases) {
    changeUserRequestPacket p;
    EXPECT_EQ(parse(c.payload, &p).substr(0, c.want.size()), c.want) << c.name;
    if (c.want == "ok") {
      EXPECT_EQ(p.user, c.user) << c.name;
      EXPECT_EQ(p.database, c.db) << c.name;
    }
  }
}

// ---- logins through the state machine ----

struct LoginCase {
  const char* name;
  // The first reply answers the handshake response directly; the test puts a client answer in
  // front of each later one.
  std::vector<Buf> server;  // server replies after the handshake response, with client answers between
  std::string wantUser, wantDb, wantText, wantError;
  // The ints read from the login-failure queue, in the order they were sent. Empty for a login
  // that succeeds.
  std::vector<int> wantFailures;
};

// One packet of a conversation, from the client or from the server.
struct Step {
  bool client;
  Buf bytes;
};

// Sends the steps in order, each as one segment on its own side; a Step holding several packets
// arrives in one segment.
void Play(Conversation& cv, const std::vector<Step>& steps) {
  for (const Step& st : steps) {
    if (st.client) {
      cv.Client(st.bytes);
    } else {
      cv.Server(st.bytes);
    }
  }
}

// Keeps only the events whose verb is "login", so a case can count its logins apart from the
// statement that follows them.
std::vector<query::QueryEventPtr> Logins(const std::vector<query::QueryEventPtr>& all) {
  std::vector<query::QueryEventPtr> out;
  for (const auto& e : all) {
    if (e->Verb() == "login") out.push_back(e);
  }
  return out;
}

TEST(Login, RepliesAndAuthenticationExchanges) {
  // The client's authentication answer (sequence 3). It is sent before every server reply after
  // the first, the way a client answers a switch or a request for more data.
  const Buf clientAuth = Pkt(Buf(20, 0x33), 3);
  // Failed logins carry unknown_user and null_database, while their text keeps the identity they
  // tried. The expected failure kinds differ by error code: 1045 and 1698 give 1, 1049 and 1130
  // give 2. The sha256_password case has two server replies to pass over before the OK.
  const LoginCase cases[] = {
      {"ok", {kOk}, "app", "shop", "LOGIN user=app db=shop", ""},
      {"access denied", {Err(1045)}, "unknown_user", "null_database", "LOGIN user=app db=shop", "1045", {1}},
      {"unknown database", {Err(1049, "Unknown database 'shop'")}, "unknown_user", "null_database",
       "LOGIN user=app db=shop", "1049", {2}},
      {"1698", {Err(1698)}, "unknown_user", "null_database", "LOGIN user=app db=shop", "1698", {1}},
      {"1130 in the login reply", {Err(1130, "Host '10.0.0.9' is not allowed to connect to this MariaDB server")}, "unknown_user", "null_database", "LOGIN user=app db=shop", "1130", {2}},
      {"switch to native, ok", {Pkt(Cat({{0xFE}, Z("mysql_native_password"), Z("01234567890123456789")}), 2), kOk},
       "app", "shop", "LOGIN user=app db=shop", ""},
      {"switch to ed25519, denied",
       {Pkt(Cat({{0xFE}, Z("client_ed25519"), Text("01234567890123456789012345678901")}), 2), Err(1045)},
       "unknown_user", "null_database", "LOGIN user=app db=shop", "1045", {1}},
      {"bare switch", {Pkt({0xFE}, 2), kOk}, "app", "shop", "LOGIN user=app db=shop", ""},
      {"switch to sha256: key exchange skipped",
       {Pkt(Cat({{0xFE}, Z("sha256_password"), Z("01234567890123456789")}), 2),
        Pkt(Cat({{0x01}, Text("-----BEGIN PUBLIC KEY-----")}), 4), kOk},
       "app", "shop", "LOGIN user=app db=shop", ""},
      {"caching_sha2 fast path", {Pkt({0x01, 0x03}, 2), kOk}, "app", "shop", "LOGIN user=app db=shop", ""},
      {"caching_sha2 fast path and ok in one segment", {Cat({Pkt({0x01, 0x03}, 2), kOk})}, "app", "shop",
       "LOGIN user=app db=shop", ""},
  };
  for (const LoginCase& c : cases) {
    LoginQueue failures;
    Conversation cv(DecoderSettings{}, failures.q);
    cv.Server(Greeting());
    cv.Client(Handshake("app", "shop"));
    for (size_t i = 0; i < c.server.size(); ++i) {
      if (i > 0) cv.Client(clientAuth);
      cv.Server(c.server[i]);
    }
    // A statement and its OK after the login close the login's cycle. Its event shows which
    // identity the session holds afterwards.
    cv.Client(Query("SELECT 1"));
    cv.Server(Pkt({0, 0, 0, 2, 0, 0, 0}, 1));
    cv.End();
    auto events = cv.Events();
    auto logins = Logins(events);
    ASSERT_EQ(logins.size(), 1u) << c.name;
    const auto& e = *logins[0];
    EXPECT_EQ(e.QueryID(), QueryIdOf("login")) << c.name;
    EXPECT_EQ(e.Digest(), "login") << c.name;
    EXPECT_EQ(e.Action(), "query") << c.name;
    EXPECT_EQ(e.Text(), c.wantText) << c.name;
    EXPECT_EQ(e.User(), c.wantUser) << c.name;
    EXPECT_EQ(e.Database(), c.wantDb) << c.name;
    EXPECT_EQ(e.Error(), c.wantError) << c.name;
    EXPECT_EQ(failures.Drain(), c.wantFailures) << c.name;
    // The statement after the login carries the confirmed identity.
    ASSERT_FALSE(events.empty());
    const auto& q = *events.back();
    EXPECT_EQ(q.Text(), "SELECT 1") << c.name;
    // Only a login that succeeded must hand its user and database to the statements after it.
    if (c.wantError.empty()) {
      EXPECT_EQ(q.User(), "app") << c.name;
      EXPECT_EQ(q.Database(), "shop") << c.name;
    }
  }
}

// MySQL 8's caching_sha2_password, as its own plugin of the greeting or
// reached by an authentication switch: the fast path (0x01 0x03, then OK)
// and full authentication (0x01 0x04, the client asks for the public key,
// the server sends it, the client sends the encrypted password). Client
// packets of the exchange are authentication data, never commands: the
// ones here start with a command byte to show it.
TEST(Login, CachingSha2Exchanges) {
  const Buf sw = Pkt(Cat({{0xFE}, Z("caching_sha2_password"), Z("01234567890123456789")}), 2);
  const Buf scramble = Pkt(Cat({{0x03}, Buf(31, 0x41)}), 3);
  // Both are sequence 4: the fast-path answer (0x01 0x03) and the request for full authentication
  // (0x01 0x04) reply to the same client packet.
  const Buf fast = Pkt({0x01, 0x03}, 4), full = Pkt({0x01, 0x04}, 4);
  const Buf keyRequest = Pkt({0x02}, 5);
  const Buf key = Pkt(Cat({{0x01}, Text("-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n")}), 6);
  const Buf encrypted = Pkt(Cat({{0x03}, Text("SELECT "), Buf(248, 0x77)}), 7);
  const Buf ok = Pkt({0, 0, 0, 2, 0, 0, 0}, 8);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string wantUser;
    std::string wantError;
    std::vector<int> wantFailures;
  } cases[] = {
      {"switch, fast path", {{false, sw}, {true, scramble}, {false, fast}, {false, ok}}, "app", ""},
      {"switch, fast path and ok in one segment", {{false, sw}, {true, scramble}, {false, Cat({fast, ok})}},
       "app", ""},
      {"switch, full authentication with the public key",
       {{false, sw}, {true, scramble}, {false, full}, {true, keyRequest}, {false, key}, {true, encrypted},
        {false, ok}},
       "app", ""},
      {"switch, full authentication refused",
       {{false, sw}, {true, scramble}, {false, full}, {true, keyRequest}, {false, key}, {true, encrypted},
        {false, Err(1045)}},
       "unknown_user", "1045", {1}},
      {"greeting's plugin, full authentication with a known key",
       {{false, full}, {true, encrypted}, {false, ok}}, "app", ""},
      {"greeting's plugin, fast path in two segments", {{false, fast}, {false, ok}}, "app", ""},
      {"greeting's plugin, ok cut over two segments",
       {{false, Cat({fast, Buf(ok.begin(), ok.begin() + 5)})}, {false, Buf(ok.begin() + 5, ok.end())}}, "app", ""},
  };
  for (const Case& c : cases) {
    LoginQueue failures;
    Conversation cv(DecoderSettings{}, failures.q);
    cv.Server(Greeting());
    cv.Client(Handshake("app", "shop"));
    Play(cv, c.steps);
    cv.Client(Query("SELECT 1"));
    cv.Server(Pkt({0, 0, 0, 2, 0, 0, 0}, 1));
    cv.End();
    auto events = cv.Events();
    // Exactly two events: the login and SELECT 1, with no event made from any client
    // authentication packet.
    ASSERT_EQ(events.size(), 2u) << c.name;  // the login and SELECT 1, nothing made up
    EXPECT_EQ(events[0]->Digest(), "login") << c.name;
    EXPECT_EQ(events[0]->Text(), "LOGIN user=app db=shop") << c.name;
    EXPECT_EQ(events[0]->User(), c.wantUser) << c.name;
    EXPECT_EQ(events[0]->Error(), c.wantError) << c.name;
    EXPECT_EQ(failures.Drain(), c.wantFailures) << c.name;
    EXPECT_EQ(events[1]->Text(), "SELECT 1") << c.name;
    // The statement after a refused login has no identity of its own; it shows unknown_user like
    // the login event.
    EXPECT_EQ(events[1]->User(), c.wantUser == "app" ? "app" : "unknown_user") << c.name;
  }
}

TEST(Login, RefusedGreetings) {
  struct Case {
    uint16_t code;
    const char* msg;
  } cases[] = {{1129, "Host '10.0.0.9' is blocked because of many connection errors"},
               {1130, "Host '10.0.0.9' is not allowed to connect to this MariaDB server"}};
  for (const Case& c : cases) {
    LoginQueue failures;
    Conversation cv(DecoderSettings{}, failures.q);
    // An ERR packet in place of the greeting, with no client bytes at all. It alone has to give
    // one login event, with host-refused as the failure kind, read back as 0.
    cv.Server(Pkt(Cat({{0xFF}, Le(c.code, 2), Text(c.msg)})));
    auto events = cv.Events();
    ASSERT_EQ(events.size(), 1u) << c.code;
    EXPECT_EQ(events[0]->Text(), "LOGIN");
    EXPECT_EQ(events[0]->Verb(), "login");
    EXPECT_EQ(events[0]->Error(), std::to_string(c.code));
    EXPECT_EQ(events[0]->User(), "unknown_user");
    EXPECT_EQ(events[0]->Database(), "null_database");
    // The refusal has no request of its own; its response time is set one microsecond after its
    // request time, and that gives this duration.
    EXPECT_EQ(events[0]->Duration(), std::chrono::microseconds(1));
    EXPECT_EQ(events[0]->Origin(), "127.0.0.1:40000");
    EXPECT_EQ(failures.Drain(), std::vector<int>{0}) << c.code;
  }
}

TEST(Login, NotALoginWhenTheUserIsTooLong) {
  Conversation cv;
  cv.Server(Greeting());
  // A 33-byte user makes the parser answer kNotThis (see the 4.1 table), so the exchange gives no
  // login event at all.
  cv.Client(Pkt(HandshakeBody(kCaps41, std::string(33, 'u'), "", "mysql_native_password"), 1));
  cv.Server(kOk);
  cv.End();
  EXPECT_TRUE(Logins(cv.Events()).empty());
}

TEST(Login, SslRequestStopsTracking) {
  // An SSL request is only the 32-byte fixed part of a handshake response, sent as sequence 1.
  const Buf sslRequest = Pkt(Cat({Le(kCaps41 | kCapSsl, 4), Le(0, 4), {45}, Buf(23, 0)}), 1);
  // Connections of one agent share whether a server offered TLS.
  const DecoderContext shared = DecoderContext::Defaults();
  {
    Conversation cv(shared);
    cv.Server(Greeting(false));
    // No greeting seen so far offered SSL, so these bytes are not taken as an SSL request.
    // Client's result is expected to be false.
    EXPECT_FALSE(cv.Client(sslRequest)) << "no greeting offered SSL yet";
  }
  {
    Conversation cv(shared);
    cv.Server(Greeting(true));
    EXPECT_TRUE(shared.runtime->serverSeenWithTLS());
    EXPECT_TRUE(cv.Client(sslRequest));
  }
  {
    Conversation cv(shared);
    cv.Server(Greeting(false));
    // The non-TLS greeting of this connection does not matter: the TLS flag lives in the shared
    // runtime, set by the second conversation.
    EXPECT_TRUE(cv.Client(sslRequest)) << "seen once, for every later login";
  }
}

Buf ChangeUser(std::string_view user, std::string_view db) {
  // Command byte 17, the user, 20 bytes of authentication data, the database, two charset bytes
  // and the plugin name. It keeps Pkt's default sequence.
  return Pkt(Cat({{17}, Z(user), {20}, Buf(20, 0x44), Z(db), {8, 0}, Z("mysql_native_password")}));
}

// What one event of a conversation must show; fields left empty are not
// checked.
struct WantEvent {
  size_t index;
  // Each field that is set is compared with the event at index; a field left unset is not checked.
  std::optional<std::string> text, digest, verb, user, db, error;
};

// Identity changes after the login: COM_INIT_DB (a login of the new
// database) and COM_CHANGE_USER, accepted or refused. The server keeps the
// session's identity when a COM_INIT_DB or a change of user fails; so do
// the events after it. Only a failed login has no identity.
TEST(Login, IdentityChangesAfterTheLogin) {
  // The server's OK to each command after the login, sequence 1 because each command starts again
  // at 0.
  const Buf queryOk = Pkt({0, 0, 0, 2, 0, 0, 0}, 1);
  struct Case {
    const char* name;
    std::string loginDb;
    std::vector<Step> steps;  // after the login's OK
    size_t wantEvents;
    std::vector<WantEvent> want;
  } cases[] = {
      {"init db is a login of the new database",
       "",
       {{true, Pkt(Cat({{2}, Text("other")}))},
        {false, queryOk},
        {true, Pkt(Cat({{2}, Text("a/b")}))},  // not a database name: no cycle
        {false, queryOk},
        {true, Query("SELECT 2")},
        {false, queryOk}},
       3,
       {{.index = 0, .text = "LOGIN user=app", .db = "null_database"},
        {.index = 1, .text = "LOGIN user=app db=other", .verb = "login"},
        {.index = 2, .user = "app", .db = "other"}}},
      {"refused init db keeps the identity",
       "shop",
       {{true, Pkt(Cat({{2}, Text("nodb")}))},
        {false, Err(1049, "Unknown database 'nodb'")},
        {true, Query("SELECT 2")},
        {false, queryOk}},
       3,
       {{.index = 1, .text = "LOGIN user=app db=nodb", .user = "app", .db = "shop", .error = "1049"},
        {.index = 2, .text = "SELECT 2", .user = "app", .db = "shop"}}},
      {"change user accepted by ok",
       "shop",
       {{true, ChangeUser("bob", "crm")}, {false, queryOk}, {true, Query("SELECT 3")}, {false, queryOk}},
       3,
       {{.index = 1, .digest = "protocol com_change_user", .verb = "protocol"},
        {.index = 2, .user = "bob", .db = "crm"}}},
      // The switch request, the client's answer and the outcome belong to
      // the one change of user.
      {"change user through an authentication switch is one cycle",
       "shop",
       {{true, ChangeUser("bob", "")},
        {false, Pkt(Cat({{0xFE}, Z("mysql_native_password"), Z("01234567890123456789")}), 1)},
        {true, Pkt(Buf(20, 0x55), 2)},  // the identity proof: 24 bytes with its header
        {false, Pkt({0, 0, 0, 2, 0, 0, 0}, 3)},
        {true, Query("SELECT 4")},
        {false, queryOk}},
       3,
       {{.index = 1, .digest = "protocol com_change_user", .user = "app", .db = "shop", .error = ""},
        {.index = 2, .text = "SELECT 4", .user = "bob", .db = "null_database"}}},
      {"refused change user keeps the old identity",
       "shop",
       {{true, ChangeUser("bob", "crm")}, {false, Err(1045)}, {true, Query("SELECT 5")}, {false, queryOk}},
       3,
       {{.index = 1, .digest = "protocol com_change_user", .error = "1045"},
        {.index = 2, .user = "app", .db = "shop"}}},
  };
  // One case is three events: the login, one event for the identity change, and the last
  // statement. The "a/b" database name makes no cycle, so it adds no event.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginQueue failures;
    Conversation cv(DecoderSettings{}, failures.q);
    cv.Server(Greeting());
    cv.Client(Handshake("app", c.loginDb));
    cv.Server(kOk);
    Play(cv, c.steps);
    cv.End();
    auto events = cv.Events();
    ASSERT_EQ(events.size(), c.wantEvents);
    for (const WantEvent& w : c.want) {
      const auto& e = *events[w.index];
      // Compares only what the case names; the field's name and the event's index say which
      // expectation failed.
      auto check = [&](const std::optional<std::string>& want, const auto& got, const char* field) {
        if (want) {
          EXPECT_EQ(got, *want) << field << " of event " << w.index;
        }
      };
      check(w.text, e.Text(), "text");
      check(w.digest, e.Digest(), "digest");
      check(w.verb, e.Verb(), "verb");
      check(w.user, e.User(), "user");
      check(w.db, e.Database(), "database");
      check(w.error, e.Error(), "error");
    }
  }
}

// The connections of one user and database on one thread name them with
// the same bytes (an event reused for another of them changes no count);
// every connection still names its own identity, whatever it shares.
TEST(Login, ConnectionsOfOneUserShareTheirNames) {
  // 32 bytes, the longest user the 4.1 parser accepts; 33 is refused.
  const std::string longUser(32, 'u');  // the longest a login names
  struct Login {
    std::string user, db;
  } logins[] = {{"app", "shop"}, {"app", "shop"}, {longUser, "shop"}, {"bob", "crm"}, {"app", "crm"}};
  std::vector<std::shared_ptr<const QueryEvent>> events;
  for (const Login& l : logins) {
    Conversation cv;
    cv.Server(Greeting());
    cv.Client(Handshake(l.user, l.db));
    cv.Server(kOk);
    cv.Client(Query("SELECT 1"));
    cv.Server(Pkt({0, 0, 0, 2, 0, 0, 0}, 1));
    cv.End();
    auto got = cv.Events();
    ASSERT_EQ(got.size(), 2u) << "the login and the statement";
    // The cast gives the QueryEvent behind the event, whose user and database fields hold the
    // shared bytes; the assert stops the case when the cast gives null.
    events.push_back(std::dynamic_pointer_cast<const QueryEvent>(got[1]));
    ASSERT_NE(events.back(), nullptr);
  }
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]->User(), logins[i].user) << i;
    EXPECT_EQ(events[i]->Database(), logins[i].db) << i;
  }
  EXPECT_TRUE(events[0]->user.SameBytes(events[1]->user));
  EXPECT_TRUE(events[0]->database.SameBytes(events[1]->database));
  // The same database is shared even when the users differ: events 0 and 2 both name "shop".
  EXPECT_TRUE(events[0]->database.SameBytes(events[2]->database));
  EXPECT_TRUE(events[3]->database.SameBytes(events[4]->database));
  EXPECT_TRUE(events[0]->user.SameBytes(events[4]->user));
  // Different users never share their bytes, even on the same server and in the same order of
  // logins.
  EXPECT_FALSE(events[0]->user.SameBytes(events[3]->user));
}

// A change of user through an authentication switch to any plugin: the
// client's answer is raw data of the plugin's own length (ed25519 64
// bytes, caching_sha2_password 32, then possibly a key exchange). However
// many rounds it takes, it is one cycle, whose event carries the outcome.
TEST(ChangeUser, AnyPluginAndAnswerLength) {
  auto changeUser = [](std::string_view plugin) {
    // A change of user with an empty authentication part and the database "crm", naming the plugin
    // the switch will ask for.
    return Pkt(Cat({{17}, Z("bob"), {0}, Z("crm"), {8, 0}, Z(plugin)}));
  };
  auto sw = [](std::string_view plugin) { return Pkt(Cat({{0xFE}, Z(plugin), Z("01234567890123456789")}), 1); };
  // Sequence 3: the outcome after the switch (1) and the client's answer (2).
  const Buf ok = Pkt({0, 0, 0, 2, 0, 0, 0}, 3);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string wantUser;
  } cases[] = {
      {"ed25519", {{true, changeUser("client_ed25519")}, {false, sw("client_ed25519")},
                   {true, Pkt(Cat({{0x03}, Buf(63, 0x66)}), 2)}, {false, ok}}, "bob"},
      {"caching_sha2 fast path", {{true, changeUser("caching_sha2_password")}, {false, sw("caching_sha2_password")},
                                  {true, Pkt(Buf(32, 0x11), 2)}, {false, Pkt({0x01, 0x03}, 3)}, {false, ok}},
       "bob"},
      {"caching_sha2 fast path, one segment",
       {{true, changeUser("caching_sha2_password")}, {false, sw("caching_sha2_password")},
        {true, Pkt(Buf(32, 0x11), 2)}, {false, Cat({Pkt({0x01, 0x03}, 3), ok})}},
       "bob"},
      {"caching_sha2 full authentication",
       {{true, changeUser("caching_sha2_password")}, {false, sw("caching_sha2_password")},
        {true, Pkt(Buf(32, 0x11), 2)}, {false, Pkt({0x01, 0x04}, 3)}, {true, Pkt({0x02}, 4)},
        {false, Pkt(Cat({{0x01}, Text("-----BEGIN PUBLIC KEY-----")}), 5)}, {true, Pkt(Buf(256, 0x03), 6)},
        {false, ok}},
       "bob"},
      {"native answer of 20 bytes", {{true, changeUser("mysql_native_password")},
                                     {false, sw("mysql_native_password")}, {true, Pkt(Buf(20, 0x55), 2)},
                                     {false, ok}}, "bob"},
      {"refused after the switch", {{true, changeUser("client_ed25519")}, {false, sw("client_ed25519")},
                                    {true, Pkt(Buf(64, 0x03), 2)}, {false, Err(1045)}}, "app"},
      // The answer whose first byte looks like a command, or that comes in
      // two segments.
      {"answer starting like a query", {{true, changeUser("mysql_native_password")},
                                        {false, sw("mysql_native_password")},
                                        {true, Pkt(Cat({{0x03}, Buf(19, 0x55)}), 2)}, {false, ok}}, "bob"},
      {"answer in two segments", {{true, changeUser("mysql_native_password")},
                                  {false, sw("mysql_native_password")}, {true, Buf{20, 0, 0, 2, 0x55, 0x55}},
                                  {true, Buf(18, 0x55)}, {false, ok}}, "bob"},
  };
  for (const Case& c : cases) {
    Conversation cv;
    cv.Server(Greeting());
    cv.Client(Handshake("app", "shop"));
    cv.Server(kOk);
    Play(cv, c.steps);
    cv.Client(Query("SELECT 4"));
    cv.Server(Pkt({0, 0, 0, 2, 0, 0, 0}, 1));
    cv.End();
    auto events = cv.Events();
    // However many rounds the authentication takes, it stays one change-of-user event between the
    // login and the query.
    ASSERT_EQ(events.size(), 3u) << c.name << ": the login, the change of user, the query";
    EXPECT_EQ(events[1]->Digest(), "protocol com_change_user") << c.name;
    // The change-of-user event keeps the identity the session had when the change began, whatever
    // its outcome.
    EXPECT_EQ(events[1]->User(), "app") << c.name;
    EXPECT_EQ(events[1]->Error(), c.wantUser == "bob" ? "" : "1045") << c.name;
    const auto& q = *events.back();
    EXPECT_EQ(q.Text(), "SELECT 4") << c.name;
    EXPECT_EQ(q.User(), c.wantUser) << c.name;
    // Only an accepted change moves later statements to "bob" and "crm"; after the refusal they
    // keep "app" and "shop".
    EXPECT_EQ(q.Database(), c.wantUser == "bob" ? "crm" : "shop") << c.name;
  }
}


}  // namespace
}  // namespace zq::agents::proto::mysql
