// A log-safe rendering of untrusted bytes, for DEBUG-level texts only.
#pragma once

#include <string>
#include <string_view>

namespace zq::agents::proto::mysql {

// "{}" for no bytes; else "{" + the bytes with each one below 32 or above
// 126 shown as "." + "}", followed, when any byte was replaced, by "{" and
// the lower-case hex digits of every byte + "}".
std::string str2hex(std::string_view bytes);

}  // namespace zq::agents::proto::mysql
