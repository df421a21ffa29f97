// Substituting the run directory into configured paths ("{RUNDIR}").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zq::agents::reporting {

inline constexpr std::string_view kRunDirMarker = "{RUNDIR}";

// With an empty marker, or one that `path` lacks, `path` unchanged (not
// cleaned). Otherwise the part before the first marker, the replacement and
// the part after, joined by "/" (empty parts left out), then cleaned: runs
// of "/" become one, "." elements go, ".." removes the element before it,
// and a trailing "/" is dropped.
std::string ReplacePathPart(std::string_view path, std::string_view marker,
                            std::string_view replacement);

// ReplacePathPart on every element; no elements give none.
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view marker, std::string_view replacement);

// The lexical clean of a slash-separated path described above; "" gives
// "." and a rooted path never climbs above "/".
std::string CleanPath(std::string_view path);

}  // namespace zq::agents::reporting
