// The one-pass digest state machine. A query text is read once, left to
// right, and its digest written over the same buffer. Sub-queries and
// further statements are digested by nested calls in place; the calls are
// kept on an explicit stack of frames rather than the machine stack, so
// that any nesting the text can express (one level per two bytes) runs on
// a small thread stack.
//
// Engine is per digest: construct, Run once, read the results. Not
// copyable; one Engine per thread at a time.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/byte_tables.h"
#include "core/digest/chars.h"
#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/digest/tag.h"
#include "core/digest/tags.h"
#include "core/digest/view.h"

namespace zq::core::digest {

struct CallResult {
  int32_t len = 0;       // digest bytes at the call's output start
  int32_t consumed = 0;  // input index
  bool closedByParen = false;
  bool stopAll = false;
  bool truncated = false;
};

struct RunResult {
  std::string_view digest;
  std::string_view verb;
  bool truncated = false;
};

// Work done by one Run, counted where a text could make it grow faster
// than its length: tests bound it, so a rule that rescans cannot slip in.
struct WorkCounts {
  int64_t protectBytes = 0;  // bytes handed to the protect pattern
  int64_t groupPairs = 0;    // end/start pairs examined at group closes
};

class Engine {
 public:
  // delimiters: the tag-delimiters text to use in place of the setting
  // when non-empty.
  // tagPolicy: the names kept from comments (null: every name).
  Engine(const Settings& settings, std::vector<Tag>* tags, std::string_view delimiters = {},
         const TagPolicySource* tagPolicy = nullptr);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // buf[0, n) holds bytes up to 126 only.
  RunResult Run(char* buf, int32_t n, SqlDigestFlags flags);

  const WorkCounts& Work() const { return work_; }

 private:
  enum class Resume : uint8_t { kNone, kSubquery, kInSubselect, kMultiTruncate, kNextStatement };
  enum class Act : uint8_t { kNext, kFinish, kCall, kDone };
  enum class Clause : uint8_t { kNone, kSelect, kUpdate };

  struct Frame {
    char* out;
    InView v;
    int32_t scanEnd;
    int32_t r, w;
    uint32_t flags;
    bool nested, outermost, truncated, inVersioned, closedByParen, stopAll;
    int32_t depth;
    uint32_t startsBase, endsBase, tablesBase;
    // The group ends' links (EndMark) no longer describe the lists: every
    // later close of this call walks all pairs.
    bool plainGroups;
    // Text before the write position was rewritten (a clause collapse, a
    // word taken back), or an end was recorded before an older one: the
    // texts before the ends (EndKeys) no longer rule pairs out.
    bool rewritten, endsUnsorted;
    // The pending call and where it started (an input index).
    Resume resume;
    int32_t callPos;
    CallResult result;
    // Stripping switches and pattern-pending flags.
    bool stripTables, stripWhere, stripInsert, stripSelect, stripUpdate, stripCase;
    bool tablesPending, wherePending, insertPending, selectPending, updatePending;
    // Some clause is tracked at all (switches only go off while scanning).
    bool tracking;
    // Clause positions (digest positions; -1 unseen, 0 switched off).
    int32_t selectStart, selectDepth, selectFrom;
    bool explainSeen;
    int32_t updateStart, setDepth, updateWhere;
    bool setSeen;
    int32_t insertStart;
    Clause active;
    int32_t whereStart, whereEnd;
    int32_t caseStart, caseDepth, caseCount;
    bool selectSeen, collecting;
    int32_t tlStart, tlEnd;
    // The input position just after the last word, or number ending in a
    // word character (-1: none): a comment that starts there and ends
    // before another word character separates two words.
    int32_t wordEnd;
  };

  // Frames and the call protocol.
  // The new frame, or null when the call has nothing to scan (its result
  // is then in *immediate).
  Frame* pushFrame(char* out, InView v, uint32_t flags, bool nested, CallResult* immediate);
  Act loop(Frame& f);
  // The rule of a token that starts with c, of class lead.
  Act token(Frame& f, uint8_t c, Lead lead);
  Act finish(Frame& f);
  Act resume(Frame& f, const CallResult& res);
  // Starts a nested call whose output begins at outStart and input at
  // inStart (virtual positions of f's view).
  Act call(Frame& f, Resume kind, int32_t outStart, int32_t inStart, uint32_t flags, bool nested);
  Act returnInsertCut(Frame& f);
  void foldTriggers(Frame& f);
  // The stripping switches and pending patterns of a new call.
  void clauseSwitches(Frame& f);

  // Rules.
  Act comment(Frame& f);
  void dashComment(Frame& f, bool* handled);
  void hashComment(Frame& f);
  // After a comment that began at `start` and ended at the read position
  // with no whitespace after it: a comment between two word characters
  // stands for a blank.
  void commentBetween(Frame& f, int32_t start);
  void stringLiteral(Frame& f, int32_t quoteAt, int q);
  void stringLiteral(Frame& f, int32_t quoteAt, int q, int a);
  bool introducer(Frame& f);
  void numberRule(Frame& f, int32_t n);
  // The word rule's steps: a collapse prefix (true: the word was taken,
  // *a tells what next), the word under the literal-keeping settings
  // (true: it was kept), the plain copy, and a NULL/TRUE/FALSE that the
  // word ended.
  bool prefixWord(Frame& f, Act* a);
  bool keptWord(Frame& f);
  void copyWord(Frame& f, const uint8_t* in, int32_t end, bool hexRuns, bool afterBlank, int32_t& r, int32_t& w);
  void literalWord(Frame& f);
  // A number literal at the read position goes through numberRule; false
  // when none starts there.
  bool numberLiteral(Frame& f);
  Act wordRule(Frame& f, uint8_t first);
  Act wordTail(Frame& f, int32_t ws);
  Act words(Frame& f, uint8_t first);
  void digitRun(Frame& f, int32_t* p, int32_t floor);
  bool hexQualifies(const Frame& f, int32_t p) const;
  void quotedName(Frame& f, bool recordTables);
  void qualifierDot(Frame& f);
  Act statementEnd(Frame& f);
  Act defaultRule(Frame& f);
  Act openParen(Frame& f);
  Act inList(Frame& f);
  void valuesList(Frame& f);
  Act closeParen(Frame& f);
  void groupClose(Frame& f);
  enum class Pair : uint8_t { kMiss, kMatch, kStop };
  Pair tryPair(Frame& f, int32_t i, int32_t j);
  // The walk of a close over the ends further back, by the texts before
  // them (EndKeys): tries the ends at or below index `below` that a close
  // on diagonal d may pair, newest first, and tells the outcome (kMatch:
  // the end is in *matched).
  Pair chainWalk(Frame& f, int32_t d, int32_t lo, int32_t below, int32_t* matched);
  bool keysUsable(const Frame& f) const;
  int32_t nextLinked(int32_t x, int32_t d, int32_t lo) const;
  void pushEnd(Frame& f, int32_t pos);
  void dropEnds(Frame& f, size_t n);
  void textRewritten(Frame& f) { f.rewritten = true; }
  // Hooks where a VALUES/FIELD group has its ")" written and where the
  // group ends; and where an IN list is left open.
  void valuesGroupClosed(Frame& f);
  void valuesGroupEnd(Frame& f);
  void openListLeft(Frame& f);
  void skipComment(Frame& f, int32_t at, bool* wsAfter);

  // Clause collapsing.
  Act trackClause(Frame& f, int32_t wordStart);
  Act collapsedWord(Frame& f, int32_t wordStart);
  bool insertCutApplies(const Frame& f);
  // True when the list ran to the end of the digest and the digest now ends
  // with the tables text.
  bool tableCollapse(Frame& f);
  void statementEndStep(Frame& f);
  bool digestMatches(const Frame& f, const RE2* re) const;
  void addTable(Frame& f, std::string_view name);
  void moveTail(Frame& f, int32_t to, int32_t from);

  const Settings& s_;
  // The first and second bytes of the collapse prefixes (copied from the
  // settings): the words that start otherwise skip the prefix tests.
  LeadBytes pfxFirst_, pfxSecond_;
  // A literal pattern or "*" is set: words go through keptWord.
  bool keepsLiterals_;
  // Some clause pattern is set: every call works out its clause switches.
  bool clausePatterns_;
  std::vector<Tag>* tags_;
  std::optional<DelimitersType> override_;
  TagSyntax syntax_;
  TagCheck tagCheck_;
  std::string_view verb_;
  bool exactMove_;
  bool ran_ = false;
  // Trigger occurrences in the folded outermost view: the last start of
  // any occurrence, and of one that needs a blank after the view's end.
  int32_t lastTrigger_ = -1, lastTailTrigger_ = -1;
  char* top_ = nullptr;
  int32_t topEnd_ = 0;
  absl::InlinedVector<Frame, 4> frames_;
  // Group starts and ends of the calls on the stack, each call's entries
  // above its bases. Every entry also holds the least and greatest
  // position among its call's entries up to it, so that a group close
  // stops walking once no older pair can match.
  struct GroupMark {
    int32_t pos, least, most;
  };
  // An end also keeps what lets a close reach, without walking, the pairs
  // that can match (see groupClose): the number of starts recorded before
  // it, the nearest older end of its call whose lag (that number minus
  // the end's index) is smaller (-1: none), and the nearest end at or
  // below it recorded while an older start lay past the write position
  // (-1: none).
  struct EndMark : GroupMark {
    int32_t startsBefore, lower, lastAhead;
  };
  void pushMark(absl::InlinedVector<GroupMark, 32>& list, uint32_t base, int32_t pos);
  int32_t lag(int32_t i) const { return ends_[static_cast<size_t>(i)].startsBefore - i; }
  absl::InlinedVector<GroupMark, 32> starts_;
  absl::InlinedVector<EndMark, 32> ends_;
  // The text just before each group end of a call, at lengths growing
  // eightfold, by hash: an end K or more bytes back can start a repeat only
  // when the K bytes before it are the last K bytes written. Each hash
  // leads to its newest end, each end to the previous one of its hash
  // (its chain), with the least lag along that chain (an end recorded with
  // a start ahead counts as INT32_MIN: it is always tried). Built for a
  // call (per depth of the call stack) once one of its closes has many
  // pairs to try.
  static constexpr int kKeyLevels = 4;
  struct KeyLink {
    int32_t previous, leastLag;
  };
  struct EndKeys {
    bool on = false;
    int32_t hashed = 0;            // prefix holds the hashes of out[0, hashed)
    std::vector<uint64_t> prefix;  // prefix[p]: hash of out[0, p)
    absl::flat_hash_map<uint64_t, int32_t> newest[kKeyLevels];
    std::vector<KeyLink> links;  // kKeyLevels per end, from the call's first end
    std::vector<uint64_t> power;  // power[n]: the hash factor of n bytes
  };
  EndKeys* keysOf(const Frame& f);
  void hashTo(EndKeys& k, const Frame& f, int32_t p);
  void keyEnd(EndKeys& k, const Frame& f, int32_t i);
  void unkeyEnd(EndKeys& k, const Frame& f, int32_t i);
  void resetKeys(size_t depth);
  std::vector<EndKeys> keys_;
  std::vector<std::string> tables_;
  std::string scratch_;
  WorkCounts work_;
};

// Inline: it runs once per statement, and most of it is settings read
// into the engine.
inline Engine::Engine(const Settings& settings, std::vector<Tag>* tags, std::string_view delimiters,
                      const TagPolicySource* tagPolicy)
    : s_(settings), pfxFirst_(settings.pfxFirst), pfxSecond_(settings.pfxSecond), tags_(tags), tagCheck_(tagPolicy) {
  const DelimitersType* d = &settings.tagDelimiters;
  if (!delimiters.empty()) {
    override_.emplace();
    if (!override_->Set(delimiters)) d = &*override_;
  }
  syntax_.separators = d->GetSeparator();
  syntax_.splits = d->GetSplit();
  // The insert pattern is matched over the whole buffer as it stands,
  // stale bytes included, so only then is the unread rest really moved
  // down at each statement end.
  exactMove_ = s_.columnStripRegexp[kVerbInsert] != nullptr;
  keepsLiterals_ = s_.preserveAllLiterals || s_.preserveLiteralRegexp != nullptr;
  clausePatterns_ = s_.tablesStripRegexp || s_.whereClauseStripRegexp || s_.columnStripRegexp[kVerbInsert] ||
                    s_.columnStripRegexp[kVerbSelect] || s_.columnStripRegexp[kVerbUpdate];
}

// The verb of a digest: the first run of lower-case letters ("_" after the
// first) after versioned-comment openers, whitespace and "(".
std::string_view GetVerb(std::string_view digest);

// " <tables: a, b> " from the collected names, sorted byte-wise.
std::string BuildTablesText(std::vector<std::string> names);

}  // namespace zq::core::digest
