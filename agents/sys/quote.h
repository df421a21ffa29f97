// Text in double quotes with backslash escapes, the form log lines and error
// texts use for outside text (paths, lines read from /proc).
#pragma once

#include <string>
#include <string_view>

namespace zq::agents::sys {

std::string Quote(std::string_view text);

}  // namespace zq::agents::sys
