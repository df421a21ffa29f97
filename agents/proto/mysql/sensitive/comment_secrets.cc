#include "agents/proto/mysql/sensitive/comment_secrets.h"

#include <algorithm>
#include <cstdint>

#include "agents/proto/mysql/sensitive/secret_words.h"

namespace zq::agents::proto::mysql::sensitive {
namespace {

bool Blank(char c) { return static_cast<uint8_t>(c) <= 0x20; }

// Characters of a comment pair's name, as the tag harvest walks them.
bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '$' || static_cast<uint8_t>(c) >= 0x80;
}

bool In(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

class Masker {
 public:
  Masker(std::string* text, std::string_view separators, std::string_view splits)
      : t_(*text), separators_(separators), splits_(splits),
        // Where pairs are split by other bytes than blanks, a value may
        // hold blanks: it runs to the next split.
        stopAtBlank_(splits.empty() || splits.find_first_of(" \t\r\n") != std::string_view::npos) {}

  bool Run() {
    size_t i = 0;
    while (i < t_.size()) {
      const char c = t_[i];
      if (c == '/' && i + 1 < t_.size() && t_[i + 1] == '*') {
        const size_t close = t_.find("*/", i + 2);
        i = body(i + 2, close == std::string::npos ? t_.size() : close) + 2;
      } else if (c == '#' || (c == '-' && i + 1 < t_.size() && t_[i + 1] == '-' &&
                              (i + 2 == t_.size() || Blank(t_[i + 2])))) {
        const size_t nl = t_.find('\n', i + 1);
        i = body(i + 1, nl == std::string::npos ? t_.size() : nl) + 1;
      } else {
        ++i;
      }
    }
    return masked_;
  }

 private:
  // Masks the secret values of the comment body [b, e); returns where the
  // body ends now.
  size_t body(size_t b, size_t e) {
    size_t i = b;
    while (i < e) {
      if (!NameByte(t_[i]) || (i > b && NameByte(t_[i - 1]))) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < e && NameByte(t_[j])) ++j;
      const bool secret = IsSecretName(std::string_view(t_).substr(i, j - i));
      i = j;
      if (!secret) continue;
      size_t v = j;
      while (v < e && Blank(t_[v])) ++v;
      if (v == e || !(t_[v] == '=' || t_[v] == ':' || In(t_[v], separators_))) continue;
      ++v;
      while (v < e && (Blank(t_[v]) || t_[v] == '=' || t_[v] == ':')) ++v;
      if (v == e) continue;
      // The value runs to a stop; a quoted one at least to its closing
      // quote, and on to a stop behind it (readers of the pair may end it
      // at either).
      size_t end = valueEnd(v, e);
      const char q = t_[v];
      if (q == '\'' || q == '"' || q == '`') {
        size_t close = v + 1;
        while (close < e && t_[close] != q) ++close;
        if (close < e) ++close;
        end = std::max(end, valueEnd(close, e));
      }
      if (end == v) continue;
      t_.replace(v, end - v, kCommentSecretMask);
      masked_ = true;
      const size_t now = v + kCommentSecretMask.size();
      e = e - (end - v) + kCommentSecretMask.size();
      i = now;
    }
    return e;
  }

  // Where an unquoted value from `v` stops in a body ending at e.
  size_t valueEnd(size_t v, size_t e) const {
    while (v < e && !(stopAtBlank_ && Blank(t_[v])) && t_[v] != ',' && t_[v] != ';' && !In(t_[v], splits_) &&
           !(t_[v] == '*' && v + 1 < t_.size() && t_[v + 1] == '/')) {
      ++v;
    }
    return v;
  }

  std::string& t_;
  std::string_view separators_, splits_;
  bool stopAtBlank_;
  bool masked_ = false;
};

}  // namespace

bool MaskCommentSecrets(std::string* text, std::string_view separators, std::string_view splits) {
  return Masker(text, separators, splits).Run();
}

}  // namespace zq::agents::proto::mysql::sensitive
