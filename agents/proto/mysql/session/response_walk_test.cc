// The walk of result sets through the capture layer's real reassembly: a
// result set gives the same event however its bytes are cut into
// segments, whether its rows lie in one segment (framed in place) or go on
// in the next (stepped over across segments).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agents/proto/mysql/testing/conversation.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace testing;  // NOLINT: the test vocabulary

Buf Query(std::string_view sql) { return Pkt(Cat({{3}, Text(sql)})); }
Buf Column(std::string_view name) {
  return Pkt(Cat({{3}, Text("def"), {0, 0, 0, uint8_t(name.size())}, Text(name), {0, 0x0c, 0x3f, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0}}));
}
Buf Eof(uint16_t warnings, uint16_t status) { return Pkt(Cat({{0xFE}, Le(warnings, 2), Le(status, 2)})); }
Buf Row(std::string_view v) { return Pkt(Cat({{uint8_t(v.size())}, Text(v)})); }
Buf Err(uint16_t code) { return Pkt(Cat({{0xFF}, Le(code, 2), Text("#70100interrupted")})); }

// Rows of every kind the walk tells apart: short and long ones, a NULL, a
// row whose first value is 8-byte length-encoded (0xFE but no end), and a
// MariaDB progress report among them.
Buf Rows() {
  return Cat({Row("a"), Row(std::string(240, 'x')), Pkt({0xFB, 1, 'b'}), Pkt(Cat({{0xFE}, Le(3, 8), Text("abc")})),
              Pkt({0xFF, 0xFF, 0xFF, 1, 1, 0x10, 0x27, 0, 3, 's', 't', 'g'}), Row(""), Row("last")});
}

struct Seen {
  std::string text;
  std::string error;
  uint32_t warnings;
  bool noIndex;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "{" << s.text << " error=" << s.error << " warnings=" << s.warnings << " noIndex=" << s.noIndex << "}";
}

// The query, its response in the given segments, then one more exchange:
// the events of both, or none when the walk lost its step.
std::vector<Seen> Exchange(const std::vector<Buf>& response) {
  Conversation cv;
  cv.Client(Query("SELECT a, b FROM t"));
  for (const Buf& seg : response) cv.Server(seg);
  cv.Client(Query("SELECT 'after'"));
  cv.Server(Cat({Pkt({1}), Column("x"), Eof(0, 2), Row("after"), Eof(0, 2)}));
  cv.End();
  std::vector<Seen> out;
  for (const auto& e : cv.Events()) {
    out.push_back({e->Text(), e->Error(), e->Warnings(), e->NoIndexFlag()});
  }
  return out;
}

TEST(ResponseWalk, EveryCutOfAResultSetGivesTheSameEvent) {
  struct Case {
    const char* name;
    Buf response;
    std::string error;
  };
  const Buf head = Cat({Pkt({2}), Column("a"), Column("b"), Eof(0, 2)});
  const Case cases[] = {
      {"rows then EOF", Cat({head, Rows(), Eof(3, 0x0022)}), ""},
      {"rows then ERR", Cat({head, Rows(), Err(1317)}), "1317"},
  };
  for (const Case& c : cases) {
    const std::vector<Seen> whole = Exchange({c.response});
    ASSERT_EQ(whole.size(), 2u) << c.name;
    EXPECT_EQ(whole[0].error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(whole[0].warnings, 3u) << c.name;
      EXPECT_TRUE(whole[0].noIndex) << c.name;
    }
    EXPECT_EQ(whole[1].text, "SELECT 'after'") << c.name;
    const Buf& r = c.response;
    for (size_t at = 1; at < r.size(); ++at) {
      const std::vector<Seen> cut = Exchange({Buf(r.begin(), r.begin() + ptrdiff_t(at)), Buf(r.begin() + ptrdiff_t(at), r.end())});
      ASSERT_EQ(cut.size(), 2u) << c.name << " cut at " << at;
      EXPECT_EQ(cut[0], whole[0]) << c.name << " cut at " << at;
      EXPECT_EQ(cut[1].text, whole[1].text) << c.name << " cut at " << at;
    }
    // In three segments, and byte by byte.
    for (size_t a = 1; a < r.size(); a += 7) {
      for (size_t b = a + 1; b < r.size(); b += 11) {
        const std::vector<Seen> cut = Exchange({Buf(r.begin(), r.begin() + ptrdiff_t(a)),
                                                Buf(r.begin() + ptrdiff_t(a), r.begin() + ptrdiff_t(b)),
                                                Buf(r.begin() + ptrdiff_t(b), r.end())});
        ASSERT_EQ(cut.size(), 2u) << c.name << " cut at " << a << ", " << b;
        EXPECT_EQ(cut[0], whole[0]) << c.name << " cut at " << a << ", " << b;
      }
    }
    std::vector<Buf> bytes;
    for (uint8_t b : r) bytes.push_back({b});
    const std::vector<Seen> single = Exchange(bytes);
    ASSERT_EQ(single.size(), 2u) << c.name << " byte by byte";
    EXPECT_EQ(single[0], whole[0]) << c.name << " byte by byte";
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql
