// The statement codec's diagnostic lines. The codec keeps no log of its
// own: a caller that wants the lines (the decoder, for a debugged query)
// hands in a writer, and a line is formatted only when one is given.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace zq::agents::proto::mysql::statement {

// Receives one whole line at a time, on the thread that made it.
using LineWriter = void (*)(std::string_view line);

template <class... A>
void Note(LineWriter notes, fmt::format_string<A...> f, A&&... args) {
  if (notes != nullptr) notes(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace zq::agents::proto::mysql::statement
