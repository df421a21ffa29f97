// Clause collapsing: word-driven tracking of where the SELECT and UPDATE
// column lists, the table list, the WHERE conditions and CASE bodies lie,
// the INSERT cuts, and the collapses run at a statement's end.
#include <algorithm>
#include <cstring>

#include "core/digest/chars.h"
#include "core/digest/engine.h"

namespace zq::core::digest {
namespace {

// Exact, case-sensitive match against each listed keyword; callers pass words read back from the
// digest text, where letters are already lower case.
bool oneOf(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

// Runs an unanchored match over the digest written so far, bytes 0 to f.w; a null pattern counts
// as no match, so a pending strip whose pattern is unset never fires.
bool Engine::digestMatches(const Frame& f, const RE2* re) const {
  return re != nullptr && RE2::PartialMatch(re2::StringPiece(f.out, static_cast<size_t>(f.w)), *re);
}

// stripInsert cuts unconditionally; insertPending cuts only when the insert column pattern matches
// the buffer text described below.
bool Engine::insertCutApplies(const Frame& f) {
  if (f.stripInsert) return true;
  if (!f.insertPending) return false;
  // The buffer as it stands: digest, stale input, unread input. With an
  // insert pattern set the views are always physical (no gap).
  const int32_t n = std::min(f.scanEnd, f.v.phys);
  return RE2::PartialMatch(re2::StringPiece(f.out, static_cast<size_t>(n)), *s_.columnStripRegexp[kVerbInsert]);
}

// Names go to one list kept by the engine; tableCollapse reads it only from f.tablesBase on, so a
// frame sees just the names added since its base.
void Engine::addTable(Frame&, std::string_view name) { tables_.emplace_back(name); }

// Shifts the bytes from `from` up to f.w down to `to` and ends the text after them; `from` is
// clamped to f.w so a marker past the written text moves nothing. Example: f.w 20, from 15, to 11
// moves 5 bytes and leaves f.w at 16.
void Engine::moveTail(Frame& f, int32_t to, int32_t from) {
  textRewritten(f);
  from = std::min(from, f.w);
  std::memmove(f.out + to, f.out + from, static_cast<size_t>(f.w - from));
  f.w = to + (f.w - from);
}

// Fed each word once it is written, with ws its start and f.w its end; each tracker below updates
// its own markers, and every path returns kNext.
Engine::Act Engine::trackClause(Frame& f, int32_t ws) {
  if (f.inVersioned) return Act::kNext;
  // Nothing to track unless some strip or pending option is still on for this statement.
  if (!(f.stripTables || f.tablesPending || f.stripWhere || f.wherePending || f.stripSelect || f.selectPending ||
        f.stripUpdate || f.updatePending || f.stripInsert || f.insertPending || f.stripCase)) {
    return Act::kNext;
  }
  // A ws past f.w yields an empty word rather than a negative length.
  const std::string_view word(f.out + std::min(ws, f.w), static_cast<size_t>(std::max(f.w - ws, 0)));
  const bool empty = word.empty();

  // After "select", "from" or "join" arms collecting and the next word is taken as a table name;
  // tlStart sits just after the first from/join, tlEnd at the start of the first closing keyword.
  // Example: "select a from t where" records t and ends the list where "where" begins.
  if ((f.stripTables || f.tablesPending) && f.tlEnd == -1 && !empty) {
    if (!f.selectSeen) {
      if (word == "select") f.selectSeen = true;
    } else if (!f.collecting && (word == "from" || word == "join")) {
      f.collecting = true;
      if (f.tlStart == -1) f.tlStart = f.w;
    } else if (f.collecting) {
      addTable(f, word);
      f.collecting = false;
    } else if (f.tlStart != -1 && oneOf(word, {"where", "limit", "group", "order", "having"})) {
      f.tlEnd = ws;
    }
  }

  // whereStart sits right after "where", whereEnd at the start of the first keyword that ends the
  // conditions; both stay -1 until seen.
  if ((f.stripWhere || f.wherePending) && f.whereEnd == -1 && !empty) {
    if (f.whereStart == -1) {
      if (word == "where") f.whereStart = f.w;
    } else if (oneOf(word, {"limit", "group", "order", "having", "union", "intersect", "for", "lock", "except",
                            "into", "fetch", "window", "offset", "procedure"})) {
      f.whereEnd = ws;
    }
  }

  // selectStart -1 means not seen yet and 0 means given up; the first word decides: "select" arms
  // it and drops insert and update tracking, "explain" defers the decision, any other word drops
  // select tracking.
  if (f.selectStart != 0 && f.selectFrom == -1 && (f.stripSelect || f.selectPending)) {
    if (f.selectStart == -1) {
      if (word == "select") {
        f.selectStart = f.w;
        f.selectDepth = f.depth;
        f.active = Clause::kSelect;
        f.stripInsert = f.insertPending = false;
        f.stripUpdate = f.updatePending = false;
      } else if (word == "explain") {
        f.stripInsert = f.insertPending = false;
        f.stripUpdate = f.updatePending = false;
        f.explainSeen = true;
      } else if (!f.explainSeen) {
        f.stripSelect = f.selectPending = false;
      }
    } else if (word == "from" && f.depth == f.selectDepth) {
      // Fewer than 12 bytes between "select" and "from" are not collapsed: "select a, b from" has
      // 6 (from offset 6 to 12), so selectStart becomes 0.
      if (ws - f.selectStart < 12) {
        f.selectStart = 0;
      } else {
        f.selectFrom = ws;
      }
    }
  }

  // Same scheme for update: "update" arms it, the first "set" at depth 0 moves the start after
  // "set", and "where" at that depth closes the list unless it spans fewer than 12 bytes.
  if (f.updateStart != 0 && f.updateWhere == -1 && (f.stripUpdate || f.updatePending)) {
    if (f.updateStart == -1) {
      if (word == "update") {
        f.updateStart = f.w;
        f.active = Clause::kUpdate;
        f.stripInsert = f.insertPending = false;
        f.stripSelect = f.selectPending = false;
      } else {
        f.stripUpdate = f.updatePending = false;
      }
    } else if (word == "set" && f.depth == 0 && !f.setSeen) {
      f.updateStart = f.w;
      f.setDepth = 0;
      f.setSeen = true;
    } else if (word == "where" && f.depth == f.setDepth) {
      if (ws - f.updateStart < 12) {
        f.updateStart = 0;
      } else {
        f.updateWhere = ws;
      }
    }
  }

  // Insert tracking needs "insert" or "replace" as the first word; at "set" either the cut applies
  // and the rest of the scan is skipped, or insert tracking stops for this statement.
  if (f.stripInsert || f.insertPending) {
    if (f.insertStart == -1) {
      if (word == "insert" || word == "replace") {
        f.insertStart = f.w;
        f.stripSelect = f.selectPending = false;
        f.stripUpdate = f.updatePending = false;
      } else {
        f.stripInsert = f.insertPending = false;
      }
    } else if (word == "set") {
      if (insertCutApplies(f)) {
        // The marker is written only if 10 bytes remain before f.v.len; returning here also skips
        // the case tracker for this word.
        if (f.v.len - f.w >= 10) {
          std::memcpy(f.out + f.w, " <columns>", 10);
          f.w += 10;
        }
        f.r = f.scanEnd;
        return Act::kNext;
      }
      f.stripInsert = f.insertPending = false;
    }
  }

  // caseCount counts nested "case" words; only the outermost records its start and depth, and its
  // matching "end" at that depth replaces everything after "case" with "~end", so "case when a
  // then ? end" becomes "case~end".
  if (f.stripCase && !empty) {
    if (word == "case") {
      ++f.caseCount;
      if (f.caseStart == -1) {
        f.caseStart = f.w;
        f.caseDepth = f.depth;
      }
    } else if (word == "end" && f.caseCount >= 1) {
      --f.caseCount;
      if (f.caseCount == 0 && f.depth == f.caseDepth && f.caseStart > 0) {
        textRewritten(f);
        std::memcpy(f.out + f.caseStart, "~end", 4);
        f.w = f.caseStart + 4;
        f.caseStart = -1;
        f.caseDepth = 0;
      }
    }
  }
  return Act::kNext;
}

// Returns true only when an unterminated list was replaced; a terminated list is replaced in place
// only when the text is shorter, and the where markers after it shift by the bytes saved.
bool Engine::tableCollapse(Frame& f) {
  if (f.tlStart < 0 || f.tlStart > f.w) return false;
  if (!(f.stripTables || (f.tablesPending && digestMatches(f, s_.tablesStripRegexp.get())))) return false;
  const std::string text =
      BuildTablesText(std::vector<std::string>(tables_.begin() + f.tablesBase, tables_.end()));
  const auto tl = static_cast<int32_t>(text.size());
  if (f.tlEnd >= 0) {
    const int32_t end = std::min(f.tlEnd, f.w);
    if (tl < end - f.tlStart) {
      const int32_t diff = (end - f.tlStart) - tl;
      std::memcpy(f.out + f.tlStart, text.data(), text.size());
      moveTail(f, f.tlStart + tl, end);
      if (f.whereStart >= end) f.whereStart -= diff;
      if (f.whereEnd >= end) f.whereEnd -= diff;
    }
  } else if (tl - 1 < f.w - f.tlStart) {
    // Unterminated, the text's closing blank is dropped with the end of
    // the statement: what replaces the list is one byte shorter.
    textRewritten(f);
    // The condition above keeps tl at most f.w - f.tlStart, so this copy stays within the text
    // already written.
    std::memcpy(f.out + f.tlStart, text.data(), text.size());
    f.w = f.tlStart + tl;
    return true;
  }
  return false;
}

// Every length compared here is one of the digest written: the input
// read holds literals and comments at their full length, so measuring
// on it would give one query shape two digests.
void Engine::statementEndStep(Frame& f) {
  // Columns collapse first, select before update and at most one of them, because that shifts the
  // where and table markers the where collapse then uses; case and where follow, and the markers
  // are reset last.
  textRewritten(f);
  // Replaces bytes s to e with " <columns> " (11 bytes) and moves the tail up by d. Example: s 6,
  // e 30 gives d 13 and the tail moved from 30 to 17.
  auto collapseColumns = [&](int32_t s, int32_t e) {
    e = std::min(e, f.w);
    std::memcpy(f.out + s, " <columns> ", 11);
    moveTail(f, s + 11, e);
    const int32_t d = e - s - 11;
    if (d < f.whereStart) {
      f.whereStart -= d;
      if (f.whereEnd >= 0) f.whereEnd -= d;
    } else {
      f.whereStart = 0;
    }
    // A table list still to collapse (a statement ended by ";") moves
    // with the text after the columns.
    if (f.tlStart >= e) f.tlStart -= d;
    if (f.tlEnd >= e) f.tlEnd -= d;
  };
  const RE2* selectRe = s_.columnStripRegexp[kVerbSelect].get();
  const RE2* updateRe = s_.columnStripRegexp[kVerbUpdate].get();
  // A closed list collapses when from or where was seen, it spans at least 12 bytes, and, for a
  // pending strip, the select pattern matches the digest.
  if (f.selectStart > 0 && f.selectStart < f.selectFrom && f.selectFrom - f.selectStart >= 12 &&
      (!f.selectPending || digestMatches(f, selectRe))) {
    collapseColumns(f.selectStart, f.selectFrom);
  } else if (f.updateStart > 0 && f.updateStart < f.updateWhere && f.updateWhere - f.updateStart >= 12 &&
             (!f.updatePending || digestMatches(f, updateRe))) {
    collapseColumns(f.updateStart, f.updateWhere);
  } else if (f.active != Clause::kNone && !f.closedByParen) {
    const bool sel = f.active == Clause::kSelect;
    const int32_t s = sel ? f.selectStart : f.updateStart;
    const bool on = sel ? (f.stripSelect || (f.selectPending && digestMatches(f, selectRe)))
                        : (f.stripUpdate || (f.updatePending && digestMatches(f, updateRe)));
    if (s >= 1 && s <= f.w && on) {
      if (f.w - s < 10) {
        f.w = s;
      } else {
        std::memcpy(f.out + s, " <columns>", 10);
        f.w = s + 10;
      }
      f.whereStart = 0;
    }
  }
  // An open case at the statement end keeps only a "~" after "case": "case when a" becomes
  // "case~".
  if (f.caseStart > 0 && f.caseStart < f.w) {
    f.out[f.caseStart] = '~';
    f.w = f.caseStart + 1;
  }
  // A closed where list longer than 14 bytes becomes " <conditions> " and the tail moves up; an
  // open one longer than 12 becomes " <conditions>" and ends the text, so "where a=?" (4 bytes
  // after "where") stays as written.
  if (f.whereStart >= 1 && f.whereStart <= f.w && (!f.wherePending || digestMatches(f, s_.whereClauseStripRegexp.get()))) {
    if (f.whereEnd > f.whereStart) {
      if (f.whereEnd - f.whereStart > 14) {
        std::memcpy(f.out + f.whereStart, " <conditions> ", 14);
        moveTail(f, f.whereStart + 14, f.whereEnd);
      }
    } else if (f.whereEnd < 0) {
      if (f.w - f.whereStart > 12) {
        std::memcpy(f.out + f.whereStart, " <conditions>", 13);
        f.w = f.whereStart + 13;
      }
    }
  }
  // -1 rearms every tracker for the next statement; the table markers and collected names are not
  // reset here.
  f.selectStart = f.selectFrom = f.updateStart = f.updateWhere = f.insertStart = -1;
  f.whereStart = f.whereEnd = f.caseStart = -1;
  f.caseCount = 0;
}

// Sorts its own copy of the names; each "..." entry is left out and turns the ending into "...> ".
// Examples: {t2, t1} gives " <tables: t1, t2> ", {t, ...} gives " <tables: t, ...> ", no names
// gives " <tables> ". Duplicate names are kept.
std::string BuildTablesText(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = " <tables: ";
  bool sub = false, any = false;
  for (const auto& n : names) {
    if (n == "...") {
      sub = true;
      continue;
    }
    out += n;
    out += ", ";
    any = true;
  }
  if (sub) {
    out += "...> ";
  } else if (any) {
    out.resize(out.size() - 2);
    out += "> ";
  } else {
    out = " <tables> ";
  }
  return out;
}

}  // namespace zq::core::digest
