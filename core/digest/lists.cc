// Rules for parentheses, value lists (IN, VALUES, FIELD) and the collapse
// of repeated groups.
#include <algorithm>
#include <cstring>

#include "core/digest/chars.h"
#include "core/digest/engine.h"
#include "core/digest/scan.h"

namespace zq::core::digest {
namespace {

bool endsWith(const char* out, int32_t w, std::string_view s) {
  const auto n = static_cast<int32_t>(s.size());
  return w >= n && std::memcmp(out + w - n, s.data(), s.size()) == 0;
}

// The digest ends with s, has at least min bytes, and (when guarded) the
// byte before s is no word character.
bool endsGuarded(const char* out, int32_t w, std::string_view s, int32_t min, bool guard) {
  if (w < min || !endsWith(out, w, s)) return false;
  return !guard || !IsWordChar(static_cast<uint8_t>(out[w - static_cast<int32_t>(s.size()) - 1]));
}

// The lengths of text before each group end that are counted (EndKeys),
// and the polynomial hash they are counted by (collisions only keep a
// pair to be compared).
constexpr int32_t kKeyLength[] = {16, 128, 1024, 8192};
constexpr uint64_t kKeyBase = 0x9E3779B97F4A7C15ull;
constexpr uint64_t keyPower(int32_t n) {
  uint64_t r = 1;
  for (int32_t i = 0; i < n; ++i) r *= kKeyBase;
  return r;
}
constexpr uint64_t kKeyPower[] = {keyPower(16), keyPower(128), keyPower(1024), keyPower(8192)};
// The hash of the kKeyLength[l] bytes before pos.
uint64_t keyOf(const std::vector<uint64_t>& prefix, int32_t pos, int l) {
  return prefix[static_cast<size_t>(pos)] - prefix[static_cast<size_t>(pos - kKeyLength[l])] * kKeyPower[l];
}

// Pairs a close tries before it builds the keys of its call.
constexpr int32_t kTriesBeforeKeys = 4;

bool equalFold(const InView& v, int32_t p, int32_t n, std::string_view s) {
  if (n != static_cast<int32_t>(s.size())) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (ToLower(v.at(p + i)) != static_cast<uint8_t>(s[static_cast<size_t>(i)])) return false;
  }
  return true;
}

}  // namespace

Engine::Act Engine::openParen(Frame& f) {
  if (f.insertStart > 0 && insertCutApplies(f)) {
    if (f.scanEnd - f.w >= 4) {
      std::memcpy(f.out + f.w, "...)", 4);
      f.w += 4;
    }
    return returnInsertCut(f);
  }
  const char* o = f.out;
  const int32_t w = f.w;
  if (endsGuarded(o, w, "in(", 5, true) || endsGuarded(o, w, "in (", 6, true)) {
    pushMark(starts_, f.startsBase, w);
    return inList(f);
  }
  if (endsGuarded(o, w, "value(", 7, true) || endsGuarded(o, w, "values(", 8, true) ||
      endsGuarded(o, w, "value (", 8, true) || endsGuarded(o, w, "values (", 9, true) ||
      endsGuarded(o, w, "field(", 7, false) || endsGuarded(o, w, "field (", 8, false)) {
    pushMark(starts_, f.startsBase, w);
    valuesList(f);
    return Act::kNext;
  }
  pushMark(starts_, f.startsBase, w);
  f.r = SkipSpaces(f.v, f.r, f.v.len);
  ++f.depth;
  return Act::kNext;
}

Engine::Act Engine::closeParen(Frame& f) {
  if (f.w >= 2 && f.out[f.w - 2] == ' ') {
    f.out[f.w - 2] = ')';
    --f.w;
  }
  if (!f.nested || f.depth > 0) {
    --f.depth;
    groupClose(f);
    return Act::kNext;
  }
  // The ")" that closes this sub-query: the caller writes it.
  --f.w;
  f.closedByParen = true;
  return finish(f);
}

Engine::Act Engine::inList(Frame& f) {
  const bool ansi = (f.flags & SqlDigestFlags::kAnsiQuotes) != 0;
  bool namesOnly = true;
  while (true) {
    f.r = SkipSpaces(f.v, f.r, f.scanEnd);
    if (f.r >= f.scanEnd) break;
    const uint8_t c = f.v.at(f.r);
    if (c == '/' && f.r + 1 < f.scanEnd && f.v.at(f.r + 1) == '*') {
      bool wsAfter;
      skipComment(f, f.r, &wsAfter);
      continue;
    }
    if (IsLetter(c)) {
      int32_t k = 0;
      while (f.r + k < f.scanEnd && IsWordChar(f.v.at(f.r + k))) ++k;
      if (f.r + k < f.scanEnd && namesOnly && equalFold(f.v, f.r, k, "select")) {
        return call(f, Resume::kInSubselect, f.r, f.r, f.flags, true);
      }
      if (equalFold(f.v, f.r, k, "null")) {
        namesOnly = false;
        f.r += k;
        continue;
      }
      std::memmove(f.out + f.w, f.v.in + f.r, static_cast<size_t>(k));
      const int32_t m = DigestValue(f.out + f.w, k, true);
      f.w += m;
      if (m > 0 && f.out[f.w - 1] == '_') f.out[f.w - 1] = '?';
      f.r = SkipSpaces(f.v, f.r + k, f.scanEnd);
      if (f.r >= f.scanEnd) break;
      if (f.v.at(f.r) == ',') {
        f.out[f.w++] = ',';
        ++f.r;
      }
      continue;
    }
    if (IsDigit(c) || c == '.' || IsSign(c)) {
      const int32_t n = SkipNumberLiteral(f.v, f.r, f.w > 0 ? static_cast<uint8_t>(f.out[f.w - 1]) : -1);
      if (n > 0) {
        f.r += n;
        namesOnly = false;
        continue;
      }
    }
    if (c == '\'' || (c == '"' && !ansi)) {
      const int a = c == '\'' ? (ansi ? kNoQuote : '"') : '\'';
      f.r += SkipStringLiteral(f.v, f.r, c, a);
      namesOnly = false;
      continue;
    }
    if (c == '`' || (c == '"' && ansi)) {
      quotedName(f, false);
      namesOnly = false;
      continue;
    }
    if (c == '?' || c == ',') {
      ++f.r;
      namesOnly = false;
      continue;
    }
    if (IsValueOperator(c)) {
      f.out[f.w++] = static_cast<char>(c);
      ++f.r;
      namesOnly = false;
      continue;
    }
    break;
  }
  if (!namesOnly && f.w < f.scanEnd && f.out[f.w - 1] == '(') f.out[f.w++] = '?';
  if (f.r < f.scanEnd && f.v.at(f.r) == ')') {
    f.out[f.w++] = ')';
    ++f.r;
    groupClose(f);
  } else {
    openListLeft(f);
  }
  return Act::kNext;
}

void Engine::valuesList(Frame& f) {
  const bool ansi = (f.flags & SqlDigestFlags::kAnsiQuotes) != 0;
  int32_t d = 1;
  bool empty = true, commaAfter = false;
  while (f.r < f.scanEnd) {
    const uint8_t c = f.v.at(f.r);
    if (c == '"' && !ansi) {
      f.r += SkipStringLiteral(f.v, f.r, '"', '\'');
      empty = false;
      continue;
    }
    if (c == '\'') {
      f.r += SkipStringLiteral(f.v, f.r, '\'', ansi ? kNoQuote : '"');
      empty = false;
      continue;
    }
    if (c == '(') {
      ++d;
      commaAfter = false;
    } else if (c == ')') {
      if (d == 0) break;
      --d;
    } else if (c == ',') {
      commaAfter = d == 0;
    } else if (c == '/') {
      if (f.r + 2 < f.scanEnd && f.v.at(f.r + 1) == '*') {
        bool wsAfter;
        skipComment(f, f.r, &wsAfter);
        continue;
      }
    } else if (d > 0) {
      if (!IsSpace(c)) empty = false;
    } else if (IsValueChar(c) || (c == '!' && f.r + 1 < f.v.len && f.v.at(f.r + 1) == '=')) {
      break;
    }
    ++f.r;
  }
  bool closed = false;
  if (f.w < f.scanEnd) {
    if (!empty) f.out[f.w++] = '?';
    if (f.w < f.scanEnd) {
      f.out[f.w++] = ')';
      closed = true;
      valuesGroupClosed(f);
      if (commaAfter && f.r < f.scanEnd) f.out[f.w++] = ',';
    }
  }
  if (f.r >= f.scanEnd) return;
  if (IsSpace(f.v.at(f.r - 1))) f.out[f.w++] = ' ';
  if (closed) valuesGroupEnd(f);
}

void Engine::pushMark(absl::InlinedVector<GroupMark, 32>& list, uint32_t base, int32_t pos) {
  GroupMark m{pos, pos, pos};
  if (list.size() > base) {
    m.least = std::min(pos, list.back().least);
    m.most = std::max(pos, list.back().most);
  }
  list.push_back(m);
}

// One pair of the walk: matches, misses, or tells that no pair at or
// below it can match (the bounds every entry keeps over its call's older
// entries).
Engine::Pair Engine::tryPair(Frame& f, int32_t i, int32_t j) {
  ++work_.groupPairs;
  const EndMark& em = ends_[static_cast<size_t>(i)];
  const GroupMark& bm = starts_[static_cast<size_t>(j)];
  const int32_t wpos = f.w;
  // This pair and every older one fail when all those ends lie at or
  // after all those starts (nested groups closing), all lie too close to
  // the write position, all too far back for a repeat to fit, or all
  // those starts lie in the first half (a start must follow an end that
  // lies in the second half).
  if (em.least >= bm.most || em.least + 1 >= wpos || 2 * int64_t{em.most} < wpos || 2 * int64_t{bm.most} <= wpos) {
    return Pair::kStop;
  }
  const int32_t e = em.pos, b = bm.pos;
  if (!(e > 0 && e < b && e + 1 < wpos && wpos <= 2 * e)) return Pair::kMiss;
  // Where the text is hashed, unequal hashes tell a miss at once: a long
  // stretch that agrees but for its last bytes is not compared byte by
  // byte at every close.
  const size_t depth = frames_.size() - 1;
  if (depth < keys_.size() && keys_[depth].on && keys_[depth].hashed >= wpos && !f.rewritten) {
    EndKeys& k = keys_[depth];
    const int32_t n = wpos - e;
    if (k.power.size() <= static_cast<size_t>(n)) {
      if (k.power.empty()) k.power.push_back(1);
      while (k.power.size() <= static_cast<size_t>(n)) k.power.push_back(k.power.back() * kKeyBase);
    }
    const uint64_t pn = k.power[static_cast<size_t>(n)];
    const auto h = [&](int32_t from) {
      return k.prefix[static_cast<size_t>(from + n)] - k.prefix[static_cast<size_t>(from)] * pn;
    };
    if (h(e) != h(e - n)) return Pair::kMiss;
  }
  if (std::memcmp(f.out + e, f.out + e - (wpos - e), static_cast<size_t>(wpos - e)) == 0) {
    f.w = e;
    dropEnds(f, static_cast<size_t>(i));
    starts_.resize(static_cast<size_t>(j));
    return Pair::kMatch;
  }
  return Pair::kMiss;
}

// The newest end at or below x whose start on diagonal d was recorded
// after it (lag <= d), or -1 below lo. Every end passed over has a lag
// of at least that of the end the link leaves.
int32_t Engine::nextLinked(int32_t x, int32_t d, int32_t lo) const {
  while (x >= lo && lag(x) > d) x = ends_[static_cast<size_t>(x)].lower;
  return x >= lo ? x : -1;
}

// The walk pairs, on the diagonal d = starts - ends (fixed during a walk:
// a match cuts both lists at one pair), end i with start i + d. A pair
// can only match when its end lies before its start. For an end recorded
// while every older start of the call lay at or before the write
// position, only starts recorded after it do: i + d >= startsBefore,
// that is lag(i) <= d. The other ends (recorded while a start kept from
// a stretch a collapse took back lay ahead) are chained by lastAhead and
// always tried. So a close tries, newest first, exactly those ends and
// skips every other pair, which cannot match.
//
// Each step is O(1): startsBefore never falls from an older end to a
// newer one, so the lag rises by at most one from an end to the next
// older one; the newest end's lag is d + 1 minus the starts recorded
// since. From the newest end, or one with lag <= d, the next older end
// thus qualifies or has lag d + 1, and its lower link is the answer;
// recording an end follows at most two links. A close costs O(1) plus
// one step per pair tried, and a tried pair matches (its stretch is
// removed, so such steps add up to the bytes written), stops the walk, or
// is a pair of groups side by side within reach of the write position.
// Those last are bounded by the text before the ends (EndKeys): after a
// few misses the close takes the ends more than 16 bytes back only from
// the chains of the last 16, 128, 1024 and 8192 bytes written, each chain
// for the stretch of ends it alone can hold (from 8K to K bytes back for
// the K bytes before an end), so the ends it tries there have the text before
// the write position before them too: a long stretch written again after
// other text costs a step per copy within reach, not one per group. Only
// a collapse that cuts the starts below a surviving end's startsBefore
// undoes the order of the lags; the call then walks every pair for the
// rest of its text.
void Engine::groupClose(Frame& f) {
  int32_t i = static_cast<int32_t>(ends_.size()) - 1;
  int32_t j = static_cast<int32_t>(starts_.size()) - 1;
  const auto eb = static_cast<int32_t>(f.endsBase), sb = static_cast<int32_t>(f.startsBase);
  if (!f.plainGroups) {
    const int32_t d = j - i;
    const int32_t lo = std::max(eb, sb - d);
    int32_t linked = nextLinked(i, d, lo);
    int32_t ahead = i >= lo ? ends_[static_cast<size_t>(i)].lastAhead : -1;
    i = j = -1;
    const size_t depth = frames_.size() - 1;
    const int32_t keyAfter = depth < keys_.size() && keys_[depth].on ? 1 : kTriesBeforeKeys;
    int32_t tried = 0;
    while (true) {
      const int32_t c = std::max(linked, ahead);
      if (c < lo) break;
      Pair p;
      int32_t m = c;
      if (tried >= keyAfter && ends_[static_cast<size_t>(c)].pos <= f.w - kKeyLength[0] && keysUsable(f)) {
        p = chainWalk(f, d, lo, c, &m);
        // The chains held every end left that could match.
        if (p != Pair::kMatch) break;
      } else {
        p = tryPair(f, c, c + d);
        if (p == Pair::kStop) break;
        if (p == Pair::kMiss) ++tried;
      }
      if (p == Pair::kMatch && m > eb && ends_[static_cast<size_t>(m - 1)].startsBefore > m + d) {
        f.plainGroups = true;
        i = m - 1;
        j = m + d - 1;
        break;
      }
      if (p == Pair::kMatch) {
        // The walk goes on below the match, against the new write position.
        linked = nextLinked(m - 1, d, lo);
        ahead = m - 1 >= lo ? ends_[static_cast<size_t>(m - 1)].lastAhead : -1;
        continue;
      }
      if (linked == c) linked = nextLinked(c - 1, d, lo);
      if (ahead == c) ahead = c - 1 >= lo ? ends_[static_cast<size_t>(c - 1)].lastAhead : -1;
    }
  }
  for (; i >= eb && j >= sb; --i, --j) {
    if (tryPair(f, i, j) == Pair::kStop) break;
  }
  pushEnd(f, f.w);
}

bool Engine::keysUsable(const Frame& f) const {
  if (f.rewritten || f.endsUnsorted) return false;
  return !(ends_.size() > f.endsBase && ends_.back().most > f.w);
}

// A repeat of length L ending at the write position W needs, for each
// counted length K <= L, the K bytes before its end to equal the last K
// bytes written. So the ends from 8K to K bytes back that can match are
// on the chain of the last K bytes written, and those further back on the
// chains of longer lengths, which hold only ends of the shorter ones'
// chains: once a chain has nothing left that may match, neither has any
// longer one. The ends of a chain lie in order (the keys are used only
// while they do), newest first.
Engine::Pair Engine::chainWalk(Frame& f, int32_t d, int32_t lo, int32_t below, int32_t* matched) {
  EndKeys& k = *keysOf(f);
  hashTo(k, f, f.w);
  const int32_t wpos = f.w;
  const auto eb = static_cast<int32_t>(f.endsBase);
  for (int l = 0; l < kKeyLevels; ++l) {
    const int32_t reach = wpos - kKeyLength[l];
    // No end in the first half can start a repeat that ends here.
    if (2 * int64_t{reach} < wpos) break;
    const int32_t floor = l + 1 < kKeyLevels ? wpos - kKeyLength[l + 1] : -1;
    const auto it = k.newest[l].find(keyOf(k.prefix, wpos, l));
    if (it == k.newest[l].end()) break;
    int32_t x = it->second;
    for (; x >= lo; x = k.links[static_cast<size_t>(x - eb) * kKeyLevels + static_cast<size_t>(l)].previous) {
      const KeyLink& link = k.links[static_cast<size_t>(x - eb) * kKeyLevels + static_cast<size_t>(l)];
      const EndMark& em = ends_[static_cast<size_t>(x)];
      if (link.leastLag > d || 2 * int64_t{em.pos} < wpos) return Pair::kStop;
      if (em.pos <= floor) break;
      if (x <= below && em.pos <= reach && (em.lastAhead == x || lag(x) <= d)) {
        const Pair p = tryPair(f, x, x + d);
        if (p == Pair::kMatch) *matched = x;
        if (p != Pair::kMiss) return p;
      } else {
        ++work_.groupPairs;  // a step along the chain all the same
      }
    }
    if (x < lo) break;
  }
  return Pair::kStop;
}

void Engine::pushEnd(Frame& f, int32_t pos) {
  const auto eb = static_cast<int32_t>(f.endsBase);
  const auto i = static_cast<int32_t>(ends_.size());
  EndMark m{{pos, pos, pos}, static_cast<int32_t>(starts_.size()), -1, -1};
  if (i > eb) {
    const EndMark& last = ends_.back();
    m.least = std::min(pos, last.least);
    m.most = std::max(pos, last.most);
    if (pos < last.pos) f.endsUnsorted = true;
  }
  const size_t depth = frames_.size() - 1;
  const bool keyed = depth < keys_.size() && keys_[depth].on && !f.rewritten && !f.endsUnsorted;
  if (!f.plainGroups) {
    const int32_t g = m.startsBefore - i;
    int32_t x = i - 1;
    while (x >= eb && lag(x) >= g) x = ends_[static_cast<size_t>(x)].lower;
    m.lower = x >= eb ? x : -1;
    const bool ahead = starts_.size() > f.startsBase && starts_.back().most > pos;
    m.lastAhead = ahead ? i : (i > eb ? ends_.back().lastAhead : -1);
  }
  ends_.push_back(m);
  if (keyed) {
    hashTo(keys_[depth], f, pos);
    keyEnd(keys_[depth], f, i);
  }
}

void Engine::dropEnds(Frame& f, size_t n) {
  const size_t depth = frames_.size() - 1;
  if (depth < keys_.size() && keys_[depth].on) {
    EndKeys& k = keys_[depth];
    if (!f.rewritten && !f.endsUnsorted) {
      for (size_t x = ends_.size(); x > n; --x) unkeyEnd(k, f, static_cast<int32_t>(x - 1));
    }
    // What lies past the write position is written anew.
    k.hashed = std::min(k.hashed, f.w);
  }
  ends_.resize(n);
}

Engine::EndKeys* Engine::keysOf(const Frame& f) {
  const size_t depth = frames_.size() - 1;
  if (keys_.size() <= depth) keys_.resize(depth + 1);
  EndKeys& k = keys_[depth];
  if (!k.on) {
    k.on = true;
    k.hashed = 0;
    if (k.prefix.empty()) k.prefix.push_back(0);
    hashTo(k, f, f.w);
    for (size_t x = f.endsBase; x < ends_.size(); ++x) keyEnd(k, f, static_cast<int32_t>(x));
  }
  return &k;
}

void Engine::hashTo(EndKeys& k, const Frame& f, int32_t p) {
  if (p <= k.hashed) return;
  if (k.prefix.size() < static_cast<size_t>(p) + 1) k.prefix.resize(static_cast<size_t>(p) + 1);
  for (int32_t q = k.hashed; q < p; ++q) {
    k.prefix[static_cast<size_t>(q) + 1] = k.prefix[static_cast<size_t>(q)] * kKeyBase + static_cast<uint8_t>(f.out[q]) + 1;
  }
  k.hashed = p;
}

void Engine::keyEnd(EndKeys& k, const Frame& f, int32_t i) {
  const EndMark& m = ends_[static_cast<size_t>(i)];
  const int32_t own = m.lastAhead == i ? INT32_MIN : lag(i);
  const size_t at = static_cast<size_t>(i - static_cast<int32_t>(f.endsBase)) * kKeyLevels;
  if (k.links.size() < at + kKeyLevels) k.links.resize(at + kKeyLevels);
  for (int l = 0; l < kKeyLevels; ++l) {
    if (m.pos < kKeyLength[l]) break;
    auto [it, fresh] = k.newest[l].try_emplace(keyOf(k.prefix, m.pos, l), i);
    KeyLink& link = k.links[at + static_cast<size_t>(l)];
    link.previous = fresh ? -1 : it->second;
    link.leastLag = fresh ? own : std::min(own, k.links[static_cast<size_t>(it->second - static_cast<int32_t>(f.endsBase)) * kKeyLevels + static_cast<size_t>(l)].leastLag);
    it->second = i;
  }
}

// Ends leave newest first, so each is the newest of its hash.
void Engine::unkeyEnd(EndKeys& k, const Frame& f, int32_t i) {
  const int32_t pos = ends_[static_cast<size_t>(i)].pos;
  const size_t at = static_cast<size_t>(i - static_cast<int32_t>(f.endsBase)) * kKeyLevels;
  for (int l = 0; l < kKeyLevels; ++l) {
    if (pos < kKeyLength[l]) break;
    const auto it = k.newest[l].find(keyOf(k.prefix, pos, l));
    const int32_t previous = k.links[at + static_cast<size_t>(l)].previous;
    if (previous < 0) {
      k.newest[l].erase(it);
    } else {
      it->second = previous;
    }
  }
}

void Engine::resetKeys(size_t depth) {
  if (depth >= keys_.size() || !keys_[depth].on) return;
  EndKeys& k = keys_[depth];
  k.on = false;
  for (auto& c : k.newest) c.clear();
}

// The group ends at its ")": a "," and blank written after it belong to
// what follows, as after any other group, so runs keep two copies.
void Engine::valuesGroupClosed(Frame& f) {
  if (f.r < f.scanEnd) groupClose(f);
}

void Engine::valuesGroupEnd(Frame&) {}

// The list's own ")" will meet the closing-parenthesis rule: count the
// list as an open group so that ")" cannot end an enclosing sub-query.
void Engine::openListLeft(Frame& f) { ++f.depth; }

}  // namespace zq::core::digest
