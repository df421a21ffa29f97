// COM_STMT_SEND_LONG_DATA through the capture layer's real reassembly:
// long data of any size never derails the connection, its execute always
// gives its event, and the execute's text is rebuilt from the bytes sent.
// Case tables leave trailing expectations out where they do not apply.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "agents/proto/mysql/testing/conversation.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace testing;  // NOLINT: the test vocabulary

const Buf kOk = Pkt({0, 0, 0, 2, 0, 0, 0}, 1);

Buf PrepareOk(uint32_t id, uint16_t params) {
  Buf b = Pkt(Cat({{0}, Le(id, 4), Le(0, 2), Le(params, 2), {0}, Le(0, 2)}), 1);
  for (uint16_t i = 0; i < params; ++i) b = Cat({b, Pkt(Cat({{3}, Text("def"), Buf(20, 0)}), uint8_t(2 + i))});
  return Cat({b, Pkt({0xFE, 0, 0, 2, 0})});
}
Buf LongData(uint32_t id, uint16_t param, const Buf& data) { return Pkt(Cat({{24}, Le(id, 4), Le(param, 2), data})); }
// "SELECT ?, ?": parameter 0 a BLOB sent as long data (no value in the
// block), parameter 1 an INT.
Buf Execute(uint32_t id, uint32_t second) {
  return Pkt(Cat({{23}, Le(id, 4), {0}, Le(1, 4), {0}, {1}, {0xFC, 0, 3, 0}, Le(second, 4)}));
}
// The same with the types of the previous execute (new_params_bound 0).
Buf Reexecute(uint32_t id, uint32_t second) {
  return Pkt(Cat({{23}, Le(id, 4), {0}, Le(1, 4), {0}, {0}, Le(second, 4)}));
}
Buf Query(std::string_view sql) { return Pkt(Cat({{3}, Text(sql)})); }

// Splits bytes into client segments of at most n bytes.
void SendInSegments(Conversation& cv, const Buf& b, size_t n) {
  for (size_t i = 0; i < b.size(); i += n) {
    cv.Client(Buf(b.begin() + ptrdiff_t(i), b.begin() + ptrdiff_t(std::min(b.size(), i + n))));
  }
}

// Whether the client's bytes hold an execute (the one request here that
// gets a reply).
bool HasExecute(const Buf& b) {
  for (size_t at = 0; at + 4 < b.size(); at += 4 + (b[at] | b[at + 1] << 8 | b[at + 2] << 16)) {
    if (b[at + 4] == 23) return true;
  }
  return false;
}

struct Seen {
  std::string action, digest, text, reason;
};

std::vector<Seen> Converse(const std::vector<Buf>& writes, size_t segment, DecoderSettings settings = {}) {
  Conversation cv(std::move(settings));
  cv.Client(Pkt(Cat({{22}, Text("SELECT ?, ?")})));
  cv.Server(PrepareOk(1, 2));
  cv.Client(Pkt(Cat({{22}, Text("SELECT ?, ?")})));
  cv.Server(PrepareOk(2, 2));
  for (const Buf& w : writes) {
    SendInSegments(cv, w, segment);
    if (HasExecute(w)) cv.Server(kOk);
  }
  cv.Client(Query("SELECT 'after'"));
  cv.Server(kOk);
  cv.End();
  std::vector<Seen> out;
  for (const auto& e : cv.Events()) {
    if (e->Action() == "prepare") continue;
    out.push_back({std::string(e->Action()), std::string(e->Digest()), e->Text(), std::string(e->TextEmptyReason())});
  }
  return out;
}

TEST(LongData, ExecuteAfterLongData) {
  const Buf big(5000, 'x');
  const Buf hello = Text("hello ");
  const Buf world = Text("world");
  struct Case {
    const char* name;
    std::vector<Buf> writes;  // each written at once by the client
    size_t segment;
    std::string wantText, wantReason;
    DecoderSettings settings = {};
  } cases[] = {
      {"two pieces, then the execute", {LongData(1, 0, hello), LongData(1, 0, world), Execute(1, 6)}, 1500,
       "SELECT \"hello world\", 6"},
      {"pieces and execute in one segment", {Cat({LongData(1, 0, hello), LongData(1, 0, world), Execute(1, 6)})},
       1500, "SELECT \"hello world\", 6"},
      {"pieces and execute cut anywhere", {Cat({LongData(1, 0, hello), LongData(1, 0, world), Execute(1, 6)})}, 7,
       "SELECT \"hello world\", 6"},
      {"a piece larger than a segment", {Cat({LongData(1, 0, big), Execute(1, 7)})}, 1448, "", "payload-too-long"},
      {"within a raised limit", {Cat({LongData(1, 0, big), Execute(1, 7)})}, 1448,
       absl::StrCat("SELECT \"", std::string(5000, 'x'), "\", 7"), "", DecoderSettings{.maxExecutePayload = 6000}},
      {"long data of another statement between", {LongData(1, 0, hello), LongData(2, 0, world), Execute(1, 6)},
       1500, "", "payload-too-long"},
      {"the other statement's own execute", {LongData(1, 0, hello), LongData(2, 0, world), Execute(2, 8)}, 1500,
       "SELECT \"world\", 8"},
      // The types come with the execute that was too long to rebuild; the
      // next execute refers to them.
      {"types of an execute too long", {LongData(1, 0, big), Execute(1, 7), LongData(1, 0, hello), Reexecute(1, 6)},
       1448, "SELECT \"hello \", 6"},
  };
  for (const Case& c : cases) {
    auto ev = Converse(c.writes, c.segment, c.settings);
    ASSERT_GE(ev.size(), 2u) << c.name;
    // Every long data gives its event; the last execute is the one checked.
    size_t longData = 0;
    const Seen* exec = nullptr;
    for (size_t i = 0; i + 1 < ev.size(); ++i) {
      if (ev[i].action == "execute") {
        exec = &ev[i];
        continue;
      }
      EXPECT_EQ(ev[i].digest, "protocol com_stmt_send_long_data") << c.name;
      ++longData;
    }
    EXPECT_GE(longData, 1u) << c.name;
    ASSERT_NE(exec, nullptr) << c.name;
    EXPECT_EQ(exec->text, c.wantText) << c.name;
    EXPECT_EQ(exec->reason, c.wantReason) << c.name;
    EXPECT_EQ(ev.back().text, "SELECT 'after'") << c.name;
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql
