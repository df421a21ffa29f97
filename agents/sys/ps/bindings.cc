/*
 * Holds and parses lists of normalised bind addresses with an optional namespace prefix.
 * ParseBindings splits off the namespace and passes each comma-separated piece to SanitizedBinds,
 * which normalises or resolves it; a resolved result is then sorted. Equal compares text forms,
 * and Contains compares namespaces and bind lists.
 */
#include "agents/sys/ps/bindings.h"

#include <algorithm>
#include <utility>

#include "xnet/addr.h"
#include "agents/sys/text.h"

namespace zq::agents::sys::ps {

Bindings::Bindings(std::vector<std::string> binds, std::string ns)
    : bind_(std::move(binds)), namespace_(std::move(ns)) {}

std::string Bindings::GetBinds() const { return Join(bind_, ","); }

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

// Comparing text forms makes order count: binds a,b and b,a are not equal.
bool Bindings::Equal(const Bindings& other) const { return String() == other.String(); }

bool Bindings::RequiresIPv6() const {
  // IPv6 binds are the ones written in square brackets.
  return std::any_of(bind_.begin(), bind_.end(),
                     [](const std::string& b) { return !b.empty() && b[0] == '['; });
}

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : std::string(); }

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->GetNamespace() != b->GetNamespace()) return false;
  const auto& mine = a->Binds();
  const auto& theirs = b->Binds();
  // Fewer binds never cover; equal counts need the same order through Equal, so {a,b} does not
  // contain {b,a}, while {a,b,c} does contain {b,a}.
  if (mine.size() < theirs.size()) return false;
  if (mine.size() == theirs.size()) return a->Equal(*b);
  return std::all_of(theirs.begin(), theirs.end(), [&](const std::string& t) {
    return std::find(mine.begin(), mine.end(), t) != mine.end();
  });
}

std::optional<std::vector<std::string>> SanitizedBinds(const std::vector<std::string>& pieces,
                                                       bool resolve) {
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    if (resolve) {
      std::vector<std::string> resolved = xnet::GetOrResolveBindStr(piece);
      // One piece that fails discards the whole list.
      if (resolved.empty()) return std::nullopt;
      // A name may resolve to several addresses, and all of them are kept.
      for (auto& r : resolved) out.push_back(std::move(r));
    } else {
      std::string norm = xnet::GetBindStr(piece);
      if (norm.empty()) return std::nullopt;
      out.push_back(std::move(norm));
    }
  }
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string ns;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    // Splitting on "@(" must give exactly two parts with a nonempty name: "ns@(a:1)" gives "ns"
    // and "a:1)".
    std::vector<std::string_view> parts = Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty()) return std::nullopt;
    // The rest must end with ")" and have at least one character before it, which is cut off to
    // leave the list.
    if (parts[1].size() < 2 || parts[1].back() != ')') return std::nullopt;
    ns = std::string(parts[0]);
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  std::vector<std::string> pieces;
  // Pieces are taken exactly as split, with nothing trimmed.
  for (std::string_view p : Split(list, ",")) pieces.emplace_back(p);
  std::optional<std::vector<std::string>> binds = SanitizedBinds(pieces, resolve);
  // An empty result also fails, which keeps the rule that a Bindings holds at least one bind.
  if (!binds || binds->empty()) return std::nullopt;
  // Only resolved lists are sorted; unresolved ones keep their written order, which Equal then
  // compares.
  if (resolve) std::sort(binds->begin(), binds->end());
  return Bindings(std::move(*binds), std::move(ns));
}

}  // namespace zq::agents::sys::ps
