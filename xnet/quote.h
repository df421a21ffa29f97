// Quote: a text in double quotes with backslash escapes, the "%q" form of
// the agent's log lines and error texts.
#pragma once

#include <string>
#include <string_view>

namespace zq::xnet {

std::string Quote(std::string_view s);

}  // namespace zq::xnet
