// Driver of the digest state machine: call set-up, the main loop, the
// statement end, the finish steps and the resumption of a caller after a
// nested call.
#include "core/digest/engine.h"

#include <algorithm>
#include <cstring>

#include "core/digest/chars.h"
#include "core/digest/scan.h"

namespace zq::core::digest {
namespace {

constexpr int64_t kMaxScan = kDefaultMaxDigestLength;

// Last start of t in p[0, n), or -1. The folded view keeps a line feed
// where a whitespace run held one; it matches a blank of a trigger.
int32_t lastOccurrence(const char* p, int32_t n, std::string_view t) {
  const auto m = static_cast<int32_t>(t.size());
  for (int32_t i = n - m; i >= 0; --i) {
    int32_t k = 0;
    while (k < m) {
      char c = p[i + k];
      if (c == '\n') c = ' ';
      if (c != t[static_cast<size_t>(k)]) break;
      ++k;
    }
    if (k == m) return i;
  }
  return -1;
}

// Folds the view in place like the trigger texts, except that a
// whitespace run holding a line feed folds to a line feed: a "--" or "#"
// comment must end where it ended before the fold.
int32_t foldView(char* p, int32_t n) {
  int32_t w = 0;
  for (int32_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(p[i]);
    const uint8_t f = TriggerFold(b);
    if (f == ' ') {
      if (w > 0 && (p[w - 1] == ' ' || p[w - 1] == '\n')) {
        if (b == '\n') p[w - 1] = '\n';
        continue;
      }
      p[w++] = b == '\n' ? '\n' : ' ';
      continue;
    }
    p[w++] = static_cast<char>(f);
  }
  return w;
}

// GetVerb, inline here for the finish step.
[[gnu::always_inline]] inline std::string_view verbOf(std::string_view d) {
  const char* p = d.data();
  const size_t n = d.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<uint8_t>(p[i]);
    if (IsLower(c)) {
      // A digest mostly starts with its verb.
      size_t j = i + 1;
      while (j < n && (IsLower(static_cast<uint8_t>(p[j])) || p[j] == '_')) ++j;
      return std::string_view(p + i, j - i);
    }
    if (n - i >= 3 && d.compare(i, 3, "/*!") == 0) {
      size_t e = d.find("*/", i + 3);
      if (e == std::string_view::npos) return {};
      i = e + 2;
      continue;
    }
    if (IsSpace(c)) {
      while (i < n && IsSpace(static_cast<uint8_t>(p[i]))) ++i;
      continue;
    }
    if (c != '(') return {};
    ++i;
  }
  return {};
}

}  // namespace

[[gnu::always_inline]] inline Engine::Frame* Engine::pushFrame(char* out, InView v, uint32_t flags, bool nested,
                                                              CallResult* immediate) {
  if (v.phys < 0) v.phys = 0;
  if (v.phys > v.len) v.phys = v.len;
  const int64_t m = std::min<int64_t>(s_.maxDigestLength, kMaxScan);
  const int64_t l = v.len;
  int32_t scanEnd;
  bool truncated = false;
  if (m >= l) {
    scanEnd = v.len;
  } else {
    scanEnd = m > 0 ? static_cast<int32_t>(m) : 0;
    if (l > m + 63) v.len = static_cast<int32_t>(std::max<int64_t>(m + 63, 0));
    if (v.phys > v.len) v.phys = v.len;
    truncated = true;
  }
  if (scanEnd == 0) {
    *immediate = CallResult{};
    return nullptr;
  }
  // Copy a ready blank frame: cheaper than zeroing one field by field.
  static const Frame kBlank = [] {
    Frame b{};
    b.selectStart = b.selectFrom = b.updateStart = b.updateWhere = b.insertStart = -1;
    b.whereStart = b.whereEnd = b.caseStart = b.tlStart = b.tlEnd = b.wordEnd = -1;
    return b;
  }();
  Frame& f = frames_.emplace_back(kBlank);

  f.out = out;
  f.v = v;
  f.scanEnd = scanEnd;
  f.flags = flags;
  f.nested = nested;
  f.outermost = frames_.size() == 1;
  f.truncated = truncated;
  if (!f.outermost) {
    // The outermost call starts with every list empty (the blank's zeros).
    f.startsBase = static_cast<uint32_t>(starts_.size());
    f.endsBase = static_cast<uint32_t>(ends_.size());
    f.tablesBase = static_cast<uint32_t>(tables_.size());
  }
  if (!nested && !s_.digestFlagTriggers.empty()) foldTriggers(f);

  // Without a stripping flag or pattern no clause is tracked: every switch
  // stays off as in the blank frame.
  if ((f.flags & SqlDigestFlags::kClauseBits) != 0 || clausePatterns_) clauseSwitches(f);
  f.r = SkipSpaces(f.v, 0, f.v.len);
  return &f;
}

RunResult Engine::Run(char* buf, int32_t n, SqlDigestFlags flags) {
  // A fresh engine (the usual case) has nothing to clear.
  if (ran_) {
    frames_.clear();
    starts_.clear();
    ends_.clear();
    for (size_t d = 0; d < keys_.size(); ++d) resetKeys(d);
    tables_.clear();
    verb_ = {};
    work_ = WorkCounts{};
  }
  ran_ = true;
  syntax_.digestNames = flags.Has(SqlDigestFlags::kDigestTagNames);
  syntax_.digestValues = flags.Has(SqlDigestFlags::kDigestTagValues);
  top_ = buf;
  CallResult res;
  Frame* const top = pushFrame(buf, InView{buf, n, n}, flags.bits, false, &res);
  if (top == nullptr) return RunResult{};
  Act a = loop(*top);
  if (a == Act::kDone && frames_.size() == 1) {
    // No nested call was made, as for most statements: nothing to unwind
    // (and top is still the frame).
    res = top->result;
  } else {
    while (true) {
      if (a == Act::kCall) {
        a = loop(frames_.back());
        continue;
      }
      const Frame& done = frames_.back();
      res = done.result;
      // Most calls leave no group marks, keys or tables behind.
      if (starts_.size() > done.startsBase) starts_.resize(done.startsBase);
      if (ends_.size() > done.endsBase) ends_.resize(done.endsBase);
      if (!keys_.empty()) resetKeys(frames_.size() - 1);
      if (tables_.size() > done.tablesBase) tables_.resize(done.tablesBase);
      frames_.pop_back();
      if (frames_.empty()) break;
      a = resume(frames_.back(), res);
      if (a == Act::kNext) a = loop(frames_.back());
    }
  }
  RunResult out;
  out.digest = std::string_view(buf, static_cast<size_t>(res.len));
  out.verb = verb_;
  out.truncated = res.truncated;
  return out;
}

void Engine::clauseSwitches(Frame& f) {
  const SqlDigestFlags cf(f.flags);
  const bool t = f.truncated;
  f.stripTables = cf.Has(SqlDigestFlags::kStripSelectTablesAlways) ||
                  (t && cf.Has(SqlDigestFlags::kStripSelectTablesOnTruncate));
  f.stripWhere = cf.Has(SqlDigestFlags::kStripWhereAlways) || (t && cf.Has(SqlDigestFlags::kStripWhereOnTruncate));
  f.stripInsert = cf.Has(SqlDigestFlags::kStripInsertColumns);
  f.stripSelect = cf.Has(SqlDigestFlags::kStripSelectColumns) ||
                  (t && cf.Has(SqlDigestFlags::kStripSelectColumnsOnTruncate));
  f.stripUpdate = cf.Has(SqlDigestFlags::kStripUpdateColumns) ||
                  (t && cf.Has(SqlDigestFlags::kStripUpdateColumnsOnTruncate));
  f.tablesPending = !f.stripTables && s_.tablesStripRegexp != nullptr;
  f.wherePending = !f.stripWhere && s_.whereClauseStripRegexp != nullptr;
  f.insertPending = !f.stripInsert && s_.columnStripRegexp[kVerbInsert] != nullptr;
  f.selectPending = !f.stripSelect && s_.columnStripRegexp[kVerbSelect] != nullptr;
  f.updatePending = !f.stripUpdate && s_.columnStripRegexp[kVerbUpdate] != nullptr;
  f.stripCase = cf.Has(SqlDigestFlags::kStripCaseAlways) && !f.stripTables && !f.stripWhere && !f.stripInsert &&
                !f.stripSelect && !f.stripUpdate && !f.tablesPending && !f.wherePending && !f.insertPending &&
                !f.selectPending && !f.updatePending;

  f.tracking = f.stripTables || f.tablesPending || f.stripWhere || f.wherePending || f.stripSelect ||
               f.selectPending || f.stripUpdate || f.updatePending || f.stripInsert || f.insertPending || f.stripCase;
}

void Engine::foldTriggers(Frame& f) {
  bool match = false;
  if (f.outermost || exactMove_) {
    // Whole view physical here: fold it in place.
    const int32_t n = foldView(f.v.in, f.v.phys);
    f.v.len = f.v.phys = n;
    int32_t last = -1, lastTail = -1;
    for (const auto& t : s_.digestFlagTriggers) {
      last = std::max(last, lastOccurrence(f.v.in, n, t));
      if (t.back() == ' ') {
        std::string_view head(t.data(), t.size() - 1);
        const auto hn = static_cast<int32_t>(head.size());
        if (hn <= n && lastOccurrence(f.v.in + n - hn, hn, head) == 0) lastTail = std::max(lastTail, n - hn);
      }
    }
    match = last >= 0;
    if (f.outermost) {
      lastTrigger_ = last;
      lastTailTrigger_ = lastTail;
      topEnd_ = n;
    }
  } else {
    // A further statement: its physical part is the unread rest of the
    // folded outermost view; only the blank tail that stands for the
    // moved-down gap still folds (to one blank, or none after a blank).
    bool tail = false;
    if (f.v.len > f.v.phys) {
      tail = f.v.phys == 0 || !IsSpace(static_cast<uint8_t>(f.v.in[f.v.phys - 1]));
      f.v.len = f.v.phys + (tail ? 1 : 0);
    }
    const int32_t a = static_cast<int32_t>(f.v.in - top_);
    if (f.v.in + f.v.phys == top_ + topEnd_) {
      match = lastTrigger_ >= a || (tail && lastTailTrigger_ >= a);
    } else {
      for (const auto& t : s_.digestFlagTriggers) {
        if (lastOccurrence(f.v.in, f.v.phys, t) >= 0) match = true;
      }
    }
  }
  if (f.scanEnd > f.v.len) f.scanEnd = f.v.len;
  if (match) f.flags |= s_.triggerFlags.bits;
}

Engine::Act Engine::call(Frame& f, Resume kind, int32_t outStart, int32_t inStart, uint32_t flags, bool nested) {
  f.resume = kind;
  f.callPos = inStart;
  InView cv{f.v.in + inStart, f.v.phys - inStart, f.v.len - outStart};
  CallResult imm;
  if (pushFrame(f.out + outStart, cv, flags, nested, &imm) == nullptr) return resume(f, imm);
  return Act::kCall;
}

Engine::Act Engine::statementEnd(Frame& f) {
  if ((f.flags & SqlDigestFlags::kTruncateMultiStmt) != 0 && !f.nested) {
    if (f.w > 0 && f.out[f.w - 1] == ' ') --f.w;
    if (f.w < f.scanEnd - 1) return call(f, Resume::kMultiTruncate, f.r + 1, f.r + 1, f.flags, false);
    f.r = f.scanEnd;
    return Act::kNext;
  }
  const int32_t semi = f.r;
  const bool more = !(semi + 1 == f.v.len || (IsSpace(f.v.at(semi + 1)) && semi + 1 == f.v.len - 1));
  if (more) {
    // Each statement's table list ends at its own ";": collapse it now,
    // before the clause step moves anything and before the following
    // statements join the digest.
    if (tableCollapse(f) && f.w > 0 && f.out[f.w - 1] == ' ') --f.w;
    f.tlStart = f.tlEnd = -1;
    f.collecting = false;
    tables_.resize(f.tablesBase);
  }
  statementEndStep(f);
  f.out[f.w++] = ';';
  ++f.r;
  if (!more) return Act::kNext;
  if (IsSpace(f.v.at(f.r))) {
    f.out[f.w++] = ' ';
    ++f.r;
  }
  if (exactMove_ && f.r > f.w) {
    // The view is physical here (no gap): move the rest down for real.
    const int32_t gap = f.r - f.w;
    std::memmove(f.out + f.w, f.v.in + f.r, static_cast<size_t>(f.v.len - f.r));
    std::memset(f.out + f.v.len - gap, ' ', static_cast<size_t>(gap));
    f.r = f.w;
  }
  return call(f, Resume::kNextStatement, f.w, f.r, f.flags, false);
}

Engine::Act Engine::resume(Frame& f, const CallResult& res) {
  const Resume kind = f.resume;
  f.resume = Resume::kNone;
  f.stopAll = f.stopAll || res.stopAll;
  switch (kind) {
    case Resume::kSubquery: {
      f.truncated = f.truncated || res.truncated;
      if (f.collecting && (f.stripTables || f.tablesPending)) {
        addTable(f, "...");
        f.collecting = false;
      }
      const int32_t o = f.w, n = res.len;
      const char* sub = f.out + f.callPos;
      if (o + n > f.scanEnd) {
        if (o <= f.scanEnd) {
          int32_t k = std::min(n - 1, f.scanEnd - o);
          while (k >= 0 && sub[k] != ' ') --k;
          if (k >= 0) {
            std::memmove(f.out + o, sub, static_cast<size_t>(k + 1));
            f.w += k + 1;
          }
        }
      } else {
        if (f.out + o != sub) std::memmove(f.out + o, sub, static_cast<size_t>(n));
        f.w += n;
        if (f.w < f.scanEnd && res.closedByParen) {
          f.out[f.w++] = ')';
          --f.depth;
          groupClose(f);
        }
      }
      f.r = f.callPos + res.consumed + 1;
      if (res.stopAll) {
        f.scanEnd = f.r;
        return finish(f);
      }
      return Act::kNext;
    }
    case Resume::kInSubselect: {
      const int32_t n = res.len;
      if (f.w + n <= f.scanEnd) {
        std::memmove(f.out + f.w, f.out + f.callPos, static_cast<size_t>(n));
        f.w += n;
        if (f.w < f.scanEnd) {
          f.out[f.w++] = ')';
          groupClose(f);
        }
      }
      f.r = f.callPos + res.consumed + 1;
      if (res.stopAll) {
        f.scanEnd = f.r;
        return finish(f);
      }
      return Act::kNext;
    }
    case Resume::kMultiTruncate: {
      if (res.len > 0) {
        const int32_t k = std::min(4, f.scanEnd - f.w);
        std::memcpy(f.out + f.w, ";...", static_cast<size_t>(std::max(k, 0)));
        f.w += std::max(k, 0);
        f.truncated = true;
      }
      f.r = f.scanEnd;
      return finish(f);
    }
    case Resume::kNextStatement:
      f.truncated = f.truncated || res.truncated;
      f.w += res.len;
      f.r = f.v.len;
      return finish(f);
    case Resume::kNone:
      break;
  }
  return Act::kNext;
}

Engine::Act Engine::finish(Frame& f) {
  if (f.tracking) {
    tableCollapse(f);
    statementEndStep(f);
  } else {
    // Nothing was tracked, so there is nothing to collapse.
    textRewritten(f);
  }
  while (f.w > 0 && (f.out[f.w - 1] == ' ' || f.out[f.w - 1] == ';')) --f.w;
  f.result.len = f.w;
  f.result.closedByParen = f.closedByParen;
  f.result.stopAll = f.stopAll;
  f.result.truncated = f.truncated;
  if (f.nested) {
    f.result.consumed = f.r - 1;
    return Act::kDone;
  }
  f.result.consumed = f.scanEnd - 1;
  std::string_view d(f.out, static_cast<size_t>(f.w));
  if (f.outermost) verb_ = verbOf(d);
  size_t cut = d.size();
  for (const auto& sw : s_.stopwords) {
    size_t pos = d.find(sw);
    if (pos != std::string_view::npos && pos < cut) cut = pos + sw.size();
  }
  f.result.len = static_cast<int32_t>(cut);
  return Act::kDone;
}

Engine::Act Engine::returnInsertCut(Frame& f) {
  f.result.len = f.w;
  f.result.consumed = f.scanEnd - 1;
  f.result.closedByParen = false;
  f.result.stopAll = true;
  f.result.truncated = false;
  if (f.outermost) verb_ = GetVerb(std::string_view(f.out, static_cast<size_t>(f.w)));
  return Act::kDone;
}

std::string_view GetVerb(std::string_view d) { return verbOf(d); }

}  // namespace zq::core::digest
