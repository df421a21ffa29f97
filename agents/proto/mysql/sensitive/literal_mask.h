// The literals of a withheld statement, hidden from its digest whichever
// way the server reads its quotes.
//
// The digester reads a backslash in a string literal as an escape and a
// double quote as the reading of the connection's ANSI_QUOTES mode says.
// The server may read either otherwise (sql_mode NO_BACKSLASH_ESCAPES,
// ANSI_QUOTES set where the agent cannot see it), and then a literal ends
// elsewhere: bytes the server takes for a password are words to the
// digester, and would stand in the digest.
//
// Contract: MaskLiterals is a pure function of the text. When every
// reading (backslashes as escapes or not, double quotes as string quotes or
// as name quotes) puts the same bytes into string literals as the
// digester's reading does, it returns false and leaves *masked alone: the
// digester's own reading hides every literal. Otherwise it returns true
// and *masked is the text with each run of bytes that some reading puts
// into a string literal replaced by "?" and blanks (the same length), so
// that the digest of *masked holds no byte of any of them.
#pragma once

#include <string>
#include <string_view>

namespace zq::agents::proto::mysql::sensitive {

// ansiQuotes: the digester reads double quotes as name quotes.
bool MaskLiterals(std::string_view text, bool ansiQuotes, std::string* masked);

}  // namespace zq::agents::proto::mysql::sensitive
