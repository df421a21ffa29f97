/*
 * Table tests for ParseBindings, the text and IPv6 accessors of Bindings, and Contains. Each case
 * parses a text, with or without name resolution. It then compares the canonical String form and
 * the namespace part, or it expects no value at all.
 */
#include "agents/sys/ps/bindings.h"

#include <gtest/gtest.h>

namespace zq::agents::sys::ps {
namespace {

// One row: the input text, whether host names are resolved, the expected canonical text (nullptr
// when parsing must fail) and the expected namespace part (empty when there is no "name@(...)"
// wrapper).
struct ParseCase {
  const char* text;
  bool resolve;
  const char* want;  // text form; nullptr: no value
  const char* ns;
};

TEST(ParseBindings, Table) {
  // The rows show the rules. Order is kept without resolution, but with it the list comes back
  // ascending ("10.0.0.2...,10.0.0.1..." becomes "10.0.0.1...,10.0.0.2..."). Host "0" prints as
  // "[::]", and an IPv4-mapped address prints as plain IPv4. A host name fails unless resolved.
  // Empty parts, spaces, ports above 65535 and unbalanced or repeated "@(" forms fail.
  const ParseCase cases[] = {
      {"10.0.0.1:3306,10.0.0.2:3306", false, "10.0.0.1:3306,10.0.0.2:3306", ""},
      {"10.0.0.2:3306,10.0.0.1:3306", false, "10.0.0.2:3306,10.0.0.1:3306", ""},
      {"10.0.0.2:3306,10.0.0.1:3306", true, "10.0.0.1:3306,10.0.0.2:3306", ""},
      {"HN=0123456789ab@(0:3306)", false, "HN=0123456789ab@([::]:3306)", "HN=0123456789ab"},
      {"LX=db1@(10.0.0.1:3306,[::1]:3307)", false, "LX=db1@(10.0.0.1:3306,[::1]:3307)", "LX=db1"},
      {"[::ffff:10.0.0.1]:3306", false, "10.0.0.1:3306", ""},
      {"::1:3306", false, "[::1]:3306", ""},
      // Duplicates stay.
      {"10.0.0.1:3306,10.0.0.1:3306", false, "10.0.0.1:3306,10.0.0.1:3306", ""},
      {"localhost:3306", true, "127.0.0.1:3306", ""},
      {"localhost:3306,10.0.0.1:3306", true, "10.0.0.1:3306,127.0.0.1:3306", ""},
      {"localhost:3306", false, nullptr, ""},
      {"a@b", false, nullptr, ""},
      {"@(1.2.3.4:3306)", false, nullptr, ""},
      {"ns@()", false, nullptr, ""},
      {"ns@(1.2.3.4:3306", false, nullptr, ""},
      {"x@(1.2.3.4:1)@(1.2.3.4:2)", false, nullptr, ""},
      {"1.2.3.4:3306,", false, nullptr, ""},
      {"1.2.3.4:3306, 1.2.3.5:3306", false, nullptr, ""},
      {"", false, nullptr, ""},
      {"10.0.0.1:70000", false, nullptr, ""},
      {"no-such-host.invalid:3306", true, nullptr, ""},
  };
  for (const ParseCase& c : cases) {
    // Labels any failure with the input text, so the failing row can be found in the table.
    SCOPED_TRACE(c.text);
    std::optional<Bindings> b = ParseBindings(c.text, c.resolve);
    if (c.want == nullptr) {
      // Streaming String(b) shows what was parsed when a value appears where none should.
      EXPECT_FALSE(b.has_value()) << String(b);
      continue;
    }
    // An ASSERT failure ends the test before b-> could be used on an empty optional.
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->String(), c.want);
    EXPECT_EQ(b->GetNamespace(), c.ns);
  }
}

// GetBinds gives the address list without the namespace wrapper. RequiresIPv6 turns true once any
// address is IPv6, as [::1] is here.
TEST(Bindings, TextFormsAndIPv6) {
  std::optional<Bindings> b = ParseBindings("HN=0123456789ab@(10.0.0.1:3306,[::1]:3306)", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetBinds(), "10.0.0.1:3306,[::1]:3306");
  EXPECT_TRUE(b->RequiresIPv6());
  EXPECT_FALSE(ParseBindings("10.0.0.1:3306", false)->RequiresIPv6());
  // An absent Bindings prints as an empty text, which the failure messages above rely on.
  EXPECT_EQ(String(std::nullopt), "");
}

// Both texts are parsed without resolution; nullptr stands for an absent Bindings.
struct ContainsCase {
  const char* a;  // nullptr: absent
  const char* b;
  bool want;
};

TEST(Bindings, Contains) {
  // As these rows show, two absent values match, and one absent value does not. Namespaces must be
  // equal. Every address of b must appear in a. With equal lengths the order must match too ("1,2"
  // against "2,1" is false), while a shorter b may come in any order ("3,1" within "1,2,3").
  const ContainsCase cases[] = {
      {nullptr, nullptr, true},
      {"1.1.1.1:1", nullptr, false},
      {nullptr, "1.1.1.1:1", false},
      {"A@(1.1.1.1:1)", "B@(1.1.1.1:1)", false},
      {"A@(1.1.1.1:1)", "1.1.1.1:1", false},
      {"1.1.1.1:1,2.2.2.2:2", "1.1.1.1:1,2.2.2.2:2", true},
      {"1.1.1.1:1,2.2.2.2:2", "2.2.2.2:2,1.1.1.1:1", false},
      {"1.1.1.1:1", "1.1.1.1:1,2.2.2.2:2", false},
      {"1.1.1.1:1,2.2.2.2:2,3.3.3.3:3", "3.3.3.3:3,1.1.1.1:1", true},
      {"1.1.1.1:1,2.2.2.2:2,3.3.3.3:3", "3.3.3.3:3,4.4.4.4:4", false},
  };
  for (const ContainsCase& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "-") + " / " + (c.b ? c.b : "-"));
    std::optional<Bindings> a = c.a ? ParseBindings(c.a, false) : std::nullopt;
    std::optional<Bindings> b = c.b ? ParseBindings(c.b, false) : std::nullopt;
    // A listed text must parse; otherwise the row would silently test an absent value instead.
    if (c.a) {
      ASSERT_TRUE(a);
    }
    if (c.b) {
      ASSERT_TRUE(b);
    }
    EXPECT_EQ(Contains(a, b), c.want);
  }
}

}  // namespace
}  // namespace zq::agents::sys::ps
