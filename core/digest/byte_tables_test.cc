// The lookup tables against the byte predicates they are built from, over
// every byte value: a table that disagrees for any byte (0x80-0xFF
// included, which the digester blanks but the tables still cover) would
// give that byte another rule than the predicates do.
#include "core/digest/byte_tables.h"

#include <gtest/gtest.h>

#include "core/digest/chars.h"

namespace zq::core::digest {
namespace {

Lead leadByPredicates(uint8_t c) {
  if (IsLetter(c)) {
    const uint8_t f = ToLower(c);
    return f == 'b' || f == 'n' || f == 'x' ? Lead::kQuotePrefix : Lead::kWord;
  }
  if (IsSpace(c)) return Lead::kSpace;
  if (IsDigit(c)) return Lead::kDigit;
  switch (c) {
    case '/': return Lead::kSlash;
    case '*': return Lead::kStar;
    case '-': return Lead::kDash;
    case '#': return Lead::kHash;
    case '\'': return Lead::kQuote;
    case '"': return Lead::kDoubleQuote;
    case '_': return Lead::kUnderscore;
    case '`': return Lead::kBacktick;
    case '.': return Lead::kDot;
    case '+': return Lead::kPlus;
    case ';': return Lead::kSemicolon;
    default: return Lead::kOther;
  }
}

TEST(ByteTables, AgreeWithPredicatesOnEveryByte) {
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<uint8_t>(i);
    EXPECT_EQ(kLeadOf[c], leadByPredicates(c)) << "byte " << i;
    const uint8_t w = kWordByte[c];
    if (IsLetter(c)) {
      EXPECT_EQ(w, ToLower(c)) << "byte " << i;
    } else if (IsDigit(c)) {
      EXPECT_EQ(w, kWordDigit) << "byte " << i;
    } else if (c == '_' || c == '$') {
      EXPECT_EQ(w, c) << "byte " << i;
    } else {
      EXPECT_EQ(w, kWordStop) << "byte " << i;
    }
    // The word loop takes every value from 'a' up for a letter.
    EXPECT_EQ(w >= 'a', IsLetter(c)) << "byte " << i;
  }
  EXPECT_EQ(kLeadOf[0xA0], Lead::kSpace);
  EXPECT_EQ(kLeadOf[0xC1], Lead::kOther);  // 'A' | 0x80 is no letter
  EXPECT_EQ(kWordByte[0xE1], kWordStop);   // nor is 'a' | 0x80
}

// A lead byte set may answer "maybe" for a byte never added (another
// letter's case, any other byte once one was added), never "no" for one
// that was.
TEST(ByteTables, LeadBytesHoldWhatWasAdded) {
  LeadBytes none;
  for (int i = 0; i < 256; ++i) EXPECT_FALSE(none.MayHold(static_cast<uint8_t>(i))) << "byte " << i;

  LeadBytes some;
  for (uint8_t c : {uint8_t{'T'}, uint8_t{'m'}, uint8_t{'_'}}) some.Add(c);
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<uint8_t>(i);
    if (IsLetter(c)) {
      EXPECT_EQ(some.MayHold(c), ToLower(c) == 't' || ToLower(c) == 'm') << "byte " << i;
      EXPECT_EQ(some.HoldsLetter(c), some.MayHold(c)) << "byte " << i;
    } else {
      EXPECT_TRUE(some.MayHold(c)) << "byte " << i;  // "_" was added
    }
  }

  LeadBytes letters;
  letters.Add('a');
  EXPECT_FALSE(letters.MayHold('_'));
  EXPECT_FALSE(letters.MayHold(0xE1));  // 'a' | 0x80 is no letter
  EXPECT_FALSE(letters.MayHold('A' + 32 + 1));
  EXPECT_TRUE(letters.MayHold('A'));

  LeadBytes all;
  all.AddAll();
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(all.MayHold(static_cast<uint8_t>(i))) << "byte " << i;
}

}  // namespace
}  // namespace zq::core::digest
