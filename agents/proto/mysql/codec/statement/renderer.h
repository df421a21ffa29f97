// Renderers of statement texts that are built only when somebody asks.
//
// Contract: String() produces the text. A renderer is owned by one query
// event, which calls String() at most once, under its own guard; a
// renderer therefore needs no locking of its own and may give up its
// buffers while rendering.
#pragma once

#include <string>

namespace zq::agents::proto::mysql::statement {

class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual std::string String() = 0;
};

// A text that renders as itself (statements without parameters).
class StringStringer final : public Renderer {
 public:
  explicit StringStringer(std::string s) : s_(std::move(s)) {}
  std::string String() override { return s_; }

 private:
  std::string s_;
};

}  // namespace zq::agents::proto::mysql::statement
