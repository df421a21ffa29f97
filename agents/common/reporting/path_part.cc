/*
 * Lexically cleans slash-separated paths and puts a replacement in place of the first occurrence
 * of a marker, cleaning the result. The slice form maps that over a list and keeps its order.
 */
#include "agents/common/reporting/path_part.h"

namespace zq::agents::reporting {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t climbs = 0;  // leading ".." of a relative path, kept
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    // Empty elements, from repeated or trailing slashes, and "." elements are dropped.
    if (elem.empty() || elem == ".") continue;
    // ".." pops the last kept element. With none kept, a relative path records a climb and a
    // rooted one drops it, so "a/../.." gives ".." and "/.." gives "/".
    if (elem == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++climbs;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < climbs; ++i) out += i == 0 ? ".." : "/..";
  for (std::string_view p : parts) {
    // Adds a separator unless out is empty or ends in "/", the root.
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out.empty() ? "." : out;
}

std::string ReplacePathPart(std::string_view path, std::string_view marker,
                            std::string_view replacement) {
  size_t at = marker.empty() ? std::string_view::npos : path.find(marker);
  if (at == std::string_view::npos) return std::string(path);
  std::string joined;
  // The marker becomes its own element: "/a{RUNDIR}b/x.sock" with "/r" joins to "/a//r/b/x.sock",
  // which is cleaned to "/a/r/b/x.sock".
  for (std::string_view part : {path.substr(0, at), replacement, path.substr(at + marker.size())}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // When all three parts are empty the result is "" rather than CleanPath's ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view marker, std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(ReplacePathPart(p, marker, replacement));
  return out;
}

}  // namespace zq::agents::reporting
