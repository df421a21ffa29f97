#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/proto/mysql/codec/statement/execute_params.h"
#include "agents/proto/mysql/codec/statement/rebuild.h"
#include "agents/proto/mysql/codec/statement/value.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql::statement {
namespace {

using B = std::vector<uint8_t>;

// Writes the value lowest byte first over n bytes; for example, Le(2024, 2) gives {0xE8, 0x07}.
B Le(uint64_t v, int n) {
  B b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
// Joins the parts in order, so each block reads like its layout.
B Cat(std::initializer_list<B> parts) {
  B out;
  for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
B Str(std::string_view s) { return B(s.begin(), s.end()); }
// Sends the float's own bit pattern, lowest byte first, so the decoder sees exactly those bits.
B F32(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return Le(u, 4);
}
// The same for doubles, over eight bytes.
B F64(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return Le(u, 8);
}

// Decodes one value and renders it; "ERR:<text>" on a decode error.
std::string Decode(uint8_t type, bool isUnsigned, const B& bytes, size_t* left = nullptr) {
  // Uses a fresh cursor over just these bytes; left reports what the decoder did not consume.
  ValueCursor c{bytes};
  Value v;
  DecodeError e = DecodeParameter(type, isUnsigned, c, &v);
  if (left) *left = c.remaining();
  if (!e.ok()) return "ERR:" + e.Text();
  std::string out;
  AppendLiteral(v, &out);
  return out;
}

// The expected texts pin the rendering rules. Integers follow the unsigned flag, and INT24
// sign-extends bit 23, so 0xFFFFFE is -2 signed and 16777214 unsigned. Floats switch to exponent
// form for 1e+06, 1.234567e+06 and 1e-05. Printable strings are quoted and other strings go to
// hex.
TEST(DecodeParameter, EveryTypeOfTheTable) {
  // A length prefix below 251 is the length itself, and 0xFC, 0xFD and 0xFE introduce two-, three-
  // and eight-byte lengths. Prefixes 251 and 255 are refused, and lengths of 16777216 or more are
  // too long. DATE, DATETIME and TIMESTAMP take lengths 0, 4, 7 or 11, TIME takes 0, 8 or 12, and
  // any other length is an unsupported format.
  struct Case {
    const char* name;
    uint8_t type;
    bool isUnsigned;
    B bytes;
    std::string want;
  } cases[] = {
      {"tiny signed", 1, false, {0xFF}, "-1"},
      {"tiny unsigned", 1, true, {0xFF}, "255"},
      {"short signed", 2, false, Le(0x8000, 2), "-32768"},
      {"short unsigned", 2, true, Le(0xFFFF, 2), "65535"},
      {"long signed", 3, false, Le(uint32_t(-42), 4), "-42"},
      {"long unsigned", 3, true, Le(0xFFFFFFFF, 4), "4294967295"},
      {"longlong signed", 8, false, Le(uint64_t(INT64_MIN), 8), "-9223372036854775808"},
      {"longlong unsigned", 8, true, Le(UINT64_MAX, 8), "18446744073709551615"},
      {"int24 positive", 9, false, Le(0x7FFFFF, 3), "8388607"},
      {"int24 bit 23 signed", 9, false, Le(0xFFFFFE, 3), "-2"},
      {"int24 bit 23 unsigned", 9, true, Le(0xFFFFFE, 3), "16777214"},
      {"float 1e6", 4, false, F32(1000000.0f), "1e+06"},
      {"float 1.5", 4, false, F32(1.5f), "1.5"},
      {"float 0.1 at its width", 4, false, F32(0.1f), "0.1"},
      {"double 0.0001", 5, false, F64(0.0001), "0.0001"},
      {"double 0.00001", 5, false, F64(0.00001), "1e-05"},
      {"double 123456", 5, false, F64(123456), "123456"},
      {"double 1234567", 5, false, F64(1234567), "1.234567e+06"},
      {"double negative", 5, false, F64(-2.25), "-2.25"},
      {"double zero", 5, false, F64(0), "0"},
      {"null type", 6, false, {}, "NULL"},
      {"decimal", 0, false, Cat({{4}, Str("3.14")}), "\"3.14\""},
      {"newdecimal", 246, false, Cat({{2}, Str("-1")}), "\"-1\""},
      {"varchar", 15, false, Cat({{2}, Str("ab")}), "\"ab\""},
      {"bit", 16, false, {1, 0x05}, "0x05"},
      {"enum", 247, false, Cat({{1}, Str("x")}), "\"x\""},
      {"set", 248, false, Cat({{3}, Str("a,b")}), "\"a,b\""},
      {"tiny blob", 249, false, {2, 0xC3, 0xA9}, "0xc3a9"},
      {"medium blob", 250, false, {0}, "\"\""},
      {"long blob", 251, false, Cat({{1}, Str("z")}), "\"z\""},
      {"blob", 252, false, Cat({{0xFC, 3, 0}, Str("abc")}), "\"abc\""},
      {"var string", 253, false, Cat({{6}, Str("O'Neil")}), "\"O'Neil\""},
      {"string", 254, false, Cat({{0xFD, 2, 0, 0}, Str("hi")}), "\"hi\""},
      {"geometry", 255, false, {1, 0x00}, "\"\\0\""},
      {"date", 10, false, Cat({{4}, Le(2024, 2), {1, 5}}), "\"2024-01-05\""},
      {"date zero length", 10, false, {0}, "\"0\""},
      {"datetime", 12, false, Cat({{7}, Le(2024, 2), {12, 31, 23, 59, 58}}), "\"2024-12-31 23:59:58\""},
      {"datetime micros", 12, false, Cat({{11}, Le(2024, 2), {1, 2, 3, 4, 5}, Le(7, 4)}),
       "\"2024-01-02 03:04:05.000007\""},
      {"datetime micros 0", 12, false, Cat({{11}, Le(2024, 2), {1, 2, 3, 4, 5}, Le(0, 4)}),
       "\"2024-01-02 03:04:05\""},
      {"datetime micros over range", 12, false, Cat({{11}, Le(2024, 2), {1, 2, 3, 4, 5}, Le(1000000, 4)}),
       "\"2024-01-02 03:04:05\""},
      {"timestamp", 7, false, Cat({{7}, Le(2024, 2), {2, 29, 1, 2, 3}}), "\"2024-02-29 01:02:03\""},
      {"timestamp micros", 7, false, Cat({{11}, Le(1999, 2), {1, 2, 3, 4, 5}, Le(500, 4)}),
       "\"1999-01-02 03:04:05.000500\""},
      {"timestamp zero length", 7, false, {0}, "\"0\""},
      {"time zero length", 11, false, {0}, "\"00:00:00\""},
      {"time", 11, false, Cat({{8, 0}, Le(0, 4), {13, 5, 9}}), "\"13:05:09\""},
      {"time negative with days", 11, false, Cat({{8, 1}, Le(3, 4), {2, 0, 59}}), "\"-3 02:00:59\""},
      {"time micros", 11, false, Cat({{12, 0}, Le(0, 4), {0, 0, 1}, Le(250000, 4)}), "\"00:00:01.250000\""},
      {"time negative micros and days", 11, false, Cat({{12, 1}, Le(34, 4), {22, 59, 59}, Le(1, 4)}),
       "\"-34 22:59:59.000001\""},
      {"time micros 0", 11, false, Cat({{12, 0}, Le(1, 4), {1, 1, 1}, Le(0, 4)}), "\"1 01:01:01\""},
      {"time odd length", 11, false, {7, 0, 0, 0, 0, 0, 1, 2}, "ERR:unsupported dt fmt"},
      {"time cut", 11, false, {8, 0, 0, 0}, "ERR:EOF"},
      {"time no length", 11, false, {}, "ERR:EOF"},
      {"year", 13, false, Le(2024, 2), "2024"},
      {"year zero", 13, false, Le(0, 2), "0"},
      {"year cut", 13, false, {0xE8}, "ERR:EOF"},
      {"json", 245, false, {0}, "ERR:unknown parameter type"},
      {"cut int", 3, false, {1, 2, 3}, "ERR:EOF"},
      {"cut double", 5, false, {1, 2, 3, 4, 5, 6, 7}, "ERR:EOF"},
      {"cut int24", 9, false, {1, 2}, "ERR:EOF"},
      {"string at end", 253, false, {}, "ERR:EOF"},
      {"string prefix cut", 253, false, {0xFC, 1}, "ERR:EOF"},
      {"string short", 253, false, {5, 'a', 'b'}, "ERR:could not read entire string"},
      {"string 251 prefix", 253, false, {251}, "ERR:invalid len prefix 251"},
      {"string 255 prefix", 253, false, {255}, "ERR:invalid len prefix 255"},
      {"string too long", 253, false, Cat({{0xFE}, Le(16777216, 8)}), "ERR:string too long"},
      {"string 8-byte huge", 253, false, Cat({{0xFE}, Le(UINT64_MAX, 8)}), "ERR:string too long"},
      {"date odd length", 10, false, {5, 1, 2, 3, 4, 5}, "ERR:unsupported dt fmt"},
      {"date cut", 12, false, {7, 0xE8, 0x07, 1}, "ERR:EOF"},
      {"date no length", 10, false, {}, "ERR:EOF"},
  };
  // A micros field of zero or of 1000000 and above drops the fraction. A time shows its day count
  // only when it is non-zero, and a zero-length date renders as "0".
  for (const Case& c : cases) EXPECT_EQ(Decode(c.type, c.isUnsigned, c.bytes), c.want) << c.name;
}

// After a value, the cursor must rest at the next one: three bytes on for INT24, prefix plus
// length on for a string. Both cases leave the trailing byte.
TEST(DecodeParameter, ConsumesExactlyItsBytes) {
  size_t left = 0;
  EXPECT_EQ(Decode(9, false, {1, 0, 0, 0xAA}, &left), "1");
  EXPECT_EQ(left, 1u) << "INT24 takes three bytes";
  EXPECT_EQ(Decode(253, false, {1, 'x', 'y'}, &left), "\"x\"");
  EXPECT_EQ(left, 1u);
}

// Printable ASCII is quoted, with backslash escapes for tab, newline, CR, backspace, quote,
// backslash and NUL. Any other control byte, DEL or non-ASCII byte turns the whole value into hex,
// as "café" does.
TEST(EscapeBytes, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\tb", "\"a\\tb\""},
      {"l1\nl2\r", "\"l1\\nl2\\r\""},
      {"\b", "\"\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      // A literal backslash-x-0-0 in the value stays what it was.
      {"\\x00", "\"\\\\x00\""},
      {"\x01", "0x01"},
      {"caf\xc3\xa9", "0x636166c3a9"},
      {"\x7f", "0x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeBytes(c.in), c.want) << c.in;
}

// Builds values directly, so rebuildQuery is tested apart from decoding.
Value Signed(int64_t i) {
  Value v;
  v.kind = Value::Kind::kSigned;
  v.i = i;
  return v;
}
Value Text(std::string s) {
  Value v;
  v.kind = Value::Kind::kText;
  v.text = std::move(s);
  return v;
}

// No values leave the text as it is, surplus marks stay, too few marks give the empty text, and a
// "?" inside quotes is replaced like any other.
TEST(RebuildQuery, Table) {
  struct Case {
    const char* text;
    std::vector<Value> values;
    std::string want;
  } cases[] = {
      {"SELECT ?, ?, ?", {Signed(42), Value{}, Text("O'Neil")}, "SELECT 42, NULL, \"O'Neil\""},
      {"SELECT ?", {}, "SELECT ?"},
      {"SELECT ?, ?, ?", {Signed(1), Signed(2)}, "SELECT 1, 2, ?"},
      {"SELECT ?", {Signed(1), Signed(2)}, ""},
      {"SELECT '?' , ?", {Signed(1), Signed(2)}, "SELECT '1' , 2"},
      {"?", {Text("x")}, "\"x\""},
  };
  // The queryId is 0, so the mismatch case writes no note.
  for (const Case& c : cases) EXPECT_EQ(rebuildQuery(c.text, c.values, 0), c.want) << c.text;
}

// Parameter block helpers.
B Block(B bitmap, int bound, B types, B values) { return Cat({bitmap, {uint8_t(bound)}, types, values}); }
// Wraps test bytes in the shared type the codec takes.
SharedBuffer Shared(B b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }
SharedString Prepared(const char* text) { return std::make_shared<const std::string>(text); }

std::string Render(std::unique_ptr<Renderer> r) { return r ? r->String() : std::string("<none>"); }

// In the first case bitmap 0x02 makes parameter 1 NULL, so the value area holds only the LONG 42
// and the length-prefixed "O'Neil". With nine parameters the bitmap takes two bytes, so a one-byte
// block cannot hold it plus the flag. Two parameters need four type bytes, so three are cut.
TEST(ProcessExecuteParams, FrameAndRendering) {
  const B sel3types = {3, 0, 6, 0, 253, 0};
  struct Case {
    const char* name;
    const char* text;
    uint16_t numParams;
    B saved;  // types saved before this execute
    B block;
    std::string want;
  } cases[] = {
      {"spec example", "SELECT ?, ?, ?", 3, {},
       Block({0x02}, 1, sel3types, Cat({Le(42, 4), {6}, Str("O'Neil")})), "SELECT 42, NULL, \"O'Neil\""},
      {"no params keeps question marks", "SELECT '?'", 0, {}, {}, "SELECT '?'"},
      {"utf-8 text in hex", "INSERT INTO t VALUES (?)", 1, {}, Block({0}, 1, {253, 0}, {2, 0xC3, 0xA9}),
       "INSERT INTO t VALUES (0xc3a9)"},
      {"date", "SELECT ?", 1, {}, Block({0}, 1, {10, 0}, Cat({{4}, Le(2024, 2), {1, 5}})),
       "SELECT \"2024-01-05\""},
      {"saved types apply", "SELECT ?", 1, {1, 0x80}, Block({0}, 0, {}, {0xFF}), "SELECT 255"},
      {"no saved types", "SELECT ?", 1, {}, Block({0}, 0, {}, {0xFF}), "<none>"},
      {"bound flag 2", "SELECT ?", 1, {}, Block({0}, 2, {1, 0}, {1}), "<none>"},
      {"too short for bitmap and flag", "SELECT ?", 9, {}, {0}, "<none>"},
      {"type area cut", "SELECT ?, ?", 2, {}, Block({0}, 1, {3, 0, 3}, {}), "<none>"},
      {"time renders", "SELECT ?", 1, {}, Block({0}, 1, {11, 0}, {8, 1, 0, 0, 0, 0, 0, 30, 0}), "SELECT \"-00:30:00\""},
      {"json still unknown", "SELECT ?", 1, {}, Block({0}, 1, {245, 0}, {0}), ""},
      {"cut value renders empty", "SELECT ?", 1, {}, Block({0}, 1, {3, 0}, {1, 2}), ""},
      {"all null", "SELECT ?, ?", 2, {}, Block({0x03}, 1, {3, 0, 3, 0}, {}), "SELECT NULL, NULL"},
      {"ninth parameter null", "? ? ? ? ? ? ? ? ?", 9, {},
       Block({0x00, 0x01}, 1, B(18, 0), Cat({Le(0, 1), {}})), ""},  // DECIMAL values missing: empty
      {"fewer marks than params", "SELECT ?", 2, {}, Block({0}, 1, {1, 0, 1, 0}, {1, 2}), ""},
  };
  for (const Case& c : cases) {
    ParamTypes types;
    // A case with saved bytes starts from a view over its own buffer, as if an earlier execute had
    // sent the types.
    if (!c.saved.empty()) types = ParamTypes(Shared(c.saved), 0, uint32_t(c.saved.size()));
    // A queryId of 0 means no notes are written.
    auto r = ProcessExecuteParamBytes(Shared(c.block), Prepared(c.text), c.numParams, &types, 0);
    EXPECT_EQ(Render(std::move(r)), c.want) << c.name;
  }
}

// Nine TINY parameters with bitmap bytes 0x00 0x01: only parameter 8 is NULL, so eight value bytes
// are enough.
TEST(ProcessExecuteParams, NinthParameterUsesSecondBitmapByte) {
  B types;
  for (int i = 0; i < 9; ++i) types.insert(types.end(), {1, 0});
  B values;
  for (int i = 0; i < 8; ++i) values.push_back(uint8_t(i));
  ParamTypes saved;
  auto r = ProcessExecuteParamBytes(Shared(Block({0x00, 0x01}, 1, types, values)),
                                    Prepared("? ? ? ? ? ? ? ? ?"), 9, &saved, 0);
  EXPECT_EQ(Render(std::move(r)), "0 1 2 3 4 5 6 7 NULL");
}

// With flag 1 the saved types become a view into the same block buffer, and the old buffer keeps
// its bytes.
TEST(ProcessExecuteParams, NewTypesAreSharedWithTheRegistryAndReplaceTheOld) {
  ParamTypes saved(Shared({3, 0}), 0, 2);
  const SharedBuffer old = saved.buffer();
  SharedBuffer block = Shared(Block({0}, 1, {1, 0x80}, {200}));
  auto r = ProcessExecuteParamBytes(block, Prepared("SELECT ?"), 1, &saved, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(saved.buffer(), block) << "a view into the copied block, not a copy";
  EXPECT_EQ(std::vector<uint8_t>(saved.bytes().begin(), saved.bytes().end()), (B{1, 0x80}));
  EXPECT_EQ(*old, (B{3, 0})) << "the old types are replaced, never changed";
  EXPECT_EQ(r->String(), "SELECT 200");
  // A malformed block leaves the saved types alone.
  ParamTypes before = saved;
  // One parameter, bitmap byte 0 and flag 7: the block is refused before *types is touched.
  EXPECT_EQ(ProcessExecuteParamBytes(Shared({0, 7}), Prepared("SELECT ?"), 1, &saved, 0), nullptr);
  EXPECT_EQ(saved.buffer(), before.buffer());
}

// A stream holds one packet with the block. The renderer is built by peeking, so the reader's
// offset stays at its start. A length of 1 << 30 exceeds what is readable and is refused before
// any copy.
TEST(ProcessExecuteParams, ReadsTheBlockFromTheStreamWithoutMoving) {
  tcp::stream::tcpStream s;
  pcap::pkt::TcpPacket p;
  const B block = Block({0}, 1, {3, 0}, Le(7, 4));
  p.Payload = block;
  s.packets.push_back(p);
  tcp::stream::TcpReader r(&s);
  ParamTypes types;
  auto ren = ProcessExecuteParams(r, Prepared("SELECT ?"), 1, &types, uint32_t(block.size()), 0);
  ASSERT_NE(ren, nullptr);
  EXPECT_EQ(r.GetOffset(), tcp::stream::Offset{});
  EXPECT_EQ(ren->String(), "SELECT 7");
  // A length beyond what the stream holds gives no renderer (and no copy).
  EXPECT_EQ(ProcessExecuteParams(r, Prepared("SELECT ?"), 1, &types, 1u << 30, 0), nullptr);
  // Bytes the caller holds read the same way.
  SpanSource held(block);
  // The same checks run over a held span: nothing is consumed, and asking for one byte more than
  // is held is refused.
  ren = ProcessExecuteParams(held, Prepared("SELECT ?"), 1, &types, uint32_t(block.size()), 0);
  ASSERT_NE(ren, nullptr);
  EXPECT_EQ(held.Consumed(), 0u);
  EXPECT_EQ(ren->String(), "SELECT 7");
  EXPECT_EQ(ProcessExecuteParams(held, Prepared("SELECT ?"), 1, &types, uint32_t(block.size()) + 1, 0),
            nullptr);
}

// Twenty rounds of four threads race on String(). The once-guard must give each thread the same
// text, and a later call returns the cached result.
TEST(WrapperStringer, RendersOnceForConcurrentCallers) {
  for (int round = 0; round < 20; ++round) {
    ParamTypes types;
    auto r = ProcessExecuteParamBytes(Shared(Block({0}, 1, {253, 0}, Cat({{3}, Str("abc")}))),
                                      Prepared("SELECT ?"), 1, &types, 0);
    ASSERT_NE(r, nullptr);
    std::string got[4];
    std::vector<std::thread> ts;
    for (auto& g : got) ts.emplace_back([&r, &g] { g = r->String(); });
    for (auto& t : ts) t.join();
    for (const auto& g : got) EXPECT_EQ(g, "SELECT \"abc\"");
    EXPECT_EQ(r->String(), "SELECT \"abc\"");
  }
}

// The lines the codec hands to the caller's writer (a plain function, so
// they are kept here).
std::vector<std::string> gNotes;
// LineWriter is a plain function pointer, so notes are collected in a global vector that each case
// clears.
void KeepNote(std::string_view line) { gNotes.emplace_back(line); }

// Each case runs with queryId 0, which must write nothing, and with 42, which must write exactly
// one line whose start is compared; 42 appears as 000000000000002a. Frame cases write during
// ProcessExecuteParamBytes and render cases during the first String(). The second String() must
// add nothing.
TEST(ProcessExecuteParams, DiagnosticLinesGoToTheCallersWriterOnceForADebuggedQuery) {
  struct Case {
    const char* name;
    const char* text;
    uint16_t numParams;
    B block;
    std::string line;  // the start of the one line written for query id 42
  } cases[] = {
      {"frame: bound flag 2", "SELECT ?", 1, Block({0}, 2, {1, 0}, {1}),
       "PEP QueryID=000000000000002a newParamsBoundFlag=2"},
      {"frame: no saved types", "SELECT ?", 1, Block({0}, 0, {}, {0xFF}),
       "PEP QueryID=000000000000002a no saved types numParams=1 paramTypes=&[]"},
      {"render: value cut", "SELECT ?", 1, Block({0}, 1, {3, 0}, {1, 2}),
       "PEP decodeParameter QueryID=000000000000002a paramNr=0 paramType=3/0 nullBitmap=[0] savedTypes=[3 0] err="},
      {"render: fewer marks than values", "SELECT ?", 2, Block({0}, 1, {1, 0, 1, 0}, {1, 2}),
       "rebuildQuery 42 parameter mismatch: 1 arguments and 2 parameters!"},
  };
  for (const Case& c : cases) {
    for (const uint64_t id : {uint64_t(0), uint64_t(42)}) {
      gNotes.clear();
      ParamTypes types;
      auto r = ProcessExecuteParamBytes(Shared(c.block), Prepared(c.text), c.numParams, &types, id, nullptr, &KeepNote);
      if (r) {
        r->String();
        r->String();  // rendered once: no second line
      }
      if (id == 0) {
        EXPECT_TRUE(gNotes.empty()) << c.name;
        continue;
      }
      ASSERT_EQ(gNotes.size(), 1u) << c.name;
      EXPECT_EQ(gNotes[0].substr(0, c.line.size()), c.line) << c.name;
    }
  }
  // A block the stream holds too little of, read through a byte source.
  gNotes.clear();
  // The bitmap, flag, two type bytes and a four-byte value make 8 bytes. Asking for 9 gives the
  // "Read=8" form of the short-block note.
  const B block = Block({0}, 1, {3, 0}, Le(7, 4));
  SpanSource held(block);
  ParamTypes types;
  EXPECT_EQ(ProcessExecuteParams(held, Prepared("SELECT ?"), 1, &types, uint32_t(block.size()) + 1, 42, nullptr,
                                 &KeepNote),
            nullptr);
  EXPECT_EQ(gNotes, std::vector<std::string>{"PEP QueryID=000000000000002a short payloadLength=9 Read=8"});
}

}  // namespace
}  // namespace zq::agents::proto::mysql::statement
