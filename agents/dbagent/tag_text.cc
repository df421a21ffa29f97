#include "agents/dbagent/tag_text.h"

#include <deque>
#include <mutex>

#include "absl/container/flat_hash_set.h"

namespace zq::agents::dbagent {

namespace {

class InternedTexts {
 public:
  // Null when the text is not kept (no room).
  const std::string* Find(std::string_view s) {
    std::lock_guard lock(mu_);
    auto it = index_.find(absl::string_view(s.data(), s.size()));
    if (it != index_.end()) return *it;
    if (bytes_ + s.size() + sizeof(std::string) > kInternedTextBytes) return nullptr;
    bytes_ += s.size() + sizeof(std::string);
    const std::string* kept = &texts_.emplace_back(s);
    index_.insert(kept);
    return kept;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(absl::string_view s) const { return absl::Hash<absl::string_view>()(s); }
    size_t operator()(const std::string* s) const { return (*this)(absl::string_view(*s)); }
  };
  struct Eq {
    using is_transparent = void;
    static absl::string_view V(absl::string_view s) { return s; }
    static absl::string_view V(const std::string* s) { return *s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return V(a) == V(b);
    }
  };

  std::mutex mu_;
  std::deque<std::string> texts_;  // stable addresses: tags view them
  absl::flat_hash_set<const std::string*, Hash, Eq> index_;
  size_t bytes_ = 0;
};

InternedTexts& Texts() {
  // Never destroyed: tags still queued at exit may view its texts.
  static auto* texts = new InternedTexts;
  return *texts;
}

}  // namespace

TagText TagText::Intern(std::string_view s) {
  if (const std::string* kept = Texts().Find(s)) return Lasting(*kept);
  return TagText(std::string(s));  // held: made once per record, shared by its tags
}

}  // namespace zq::agents::dbagent
