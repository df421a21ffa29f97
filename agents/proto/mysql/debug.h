// The decoder's debug lines. Packets it cannot follow are only ever
// reported at DEBUG level; the texts are formatted only when that level is
// on, so the capture path pays one comparison per call otherwise.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace zq::agents::proto::mysql {

bool DebugOn();
void DebugWrite(std::string_view line);
// INFO lines (diagnostics of single cycles: watermarks, slow or debugged
// queries), behind the same kind of gate.
bool InfoOn();
void InfoWrite(std::string_view line);

// Values separated by single blanks, like the logger's *ln calls.
template <class... A>
void Debugln(const A&... values) {
  if (!DebugOn()) return;
  fmt::memory_buffer b;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) b.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(b), "{}", v);
  };
  (one(values), ...);
  DebugWrite(std::string_view(b.data(), b.size()));
}

template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... args) {
  if (!DebugOn()) return;
  DebugWrite(fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void Infof(fmt::format_string<A...> f, A&&... args) {
  if (!InfoOn()) return;
  InfoWrite(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace zq::agents::proto::mysql
