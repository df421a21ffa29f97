// Rules: the values an option accepts beyond what its kind can read.
//
//   cfg.Add(&maxConn, "max-conn", "Track at most this many connections",
//           config::InRange<int64_t>(1, UINT32_MAX));
//
// A text that reads as the kind but breaks the rule is rejected like a text
// that does not read: with the error "value out of range: it must be ..."
// (the rule's reason), which ends Parse when it comes from the command line
// or a configuration file, and is ignored with a warning, the option left
// unset, when it comes from the environment, the parameter store or
// SetMultipleWithSource. So ZQ_MAX_CONN=-1 is treated as ZQ_MAX_CONN=abc.
//
// Contract: a rule is a pure function of the value; the option's default
// must keep it (registering one that does not is a programming fault).
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/kinds.h"
#include "config/value.h"

namespace zq::config {

// Empty when the value is allowed, else the reason ("it must be at least 1").
template <class T>
using Rule = std::function<std::optional<std::string>(const T&)>;

namespace internal {

// Reads like its inner holder, then holds the bound variable to the rule.
template <class T>
class Ruled final : public Value {
 public:
  Ruled(std::unique_ptr<Value> inner, T* p, Rule<T> rule)
      : inner_(std::move(inner)), p_(p), rule_(std::move(rule)) {}
  absl::Status Set(std::string_view text) override {
    if (auto err = inner_->Set(text); !err.ok()) return err;
    if (auto why = rule_(*p_)) return absl::OutOfRangeError(std::string(kRangeError) + ": " + *why);
    return absl::OkStatus();
  }
  absl::Status SetOrKeep(std::string_view text) override {
    T before = *p_;
    auto err = Set(text);
    if (!err.ok()) *p_ = std::move(before);
    return err;
  }
  std::string String() const override { return inner_->String(); }
  bool IsBoolFlag() const override { return inner_->IsBoolFlag(); }
  std::optional<std::string> Check() const { return rule_(*p_); }

 private:
  std::unique_ptr<Value> inner_;
  T* p_;
  Rule<T> rule_;
};

template <class T>
std::string Text(const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    return FormatFloat(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return FormatDuration(v);
  } else {
    return std::to_string(v);
  }
}

}  // namespace internal

// least <= v <= most; most left out: no upper bound.
template <class T>
Rule<T> InRange(T least, T most) {
  return [least, most](const T& v) -> std::optional<std::string> {
    if constexpr (std::is_same_v<T, double>) {
      if (std::isnan(v)) return "it must be a number from " + internal::Text(least) + " to " + internal::Text(most);
    }
    if (v >= least && v <= most) return std::nullopt;
    return "it must be from " + internal::Text(least) + " to " + internal::Text(most);
  };
}

template <class T>
Rule<T> AtLeast(T least) {
  return [least](const T& v) -> std::optional<std::string> {
    if constexpr (std::is_same_v<T, double>) {
      if (std::isnan(v) || std::isinf(v)) return "it must be a finite number of at least " + internal::Text(least);
    }
    if (v >= least) return std::nullopt;
    return "it must be at least " + internal::Text(least);
  };
}

// One of a few values ("it must be 0, 1 or 2").
template <class T>
Rule<T> OneOf(std::initializer_list<T> allowed) {
  std::vector<T> list(allowed);
  return [list](const T& v) -> std::optional<std::string> {
    for (const T& a : list) {
      if (v == a) return std::nullopt;
    }
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) {
      text += (i == 0 ? "" : i + 1 == list.size() ? " or " : ", ") + internal::Text(list[i]);
    }
    return "it must be " + text;
  };
}

// Any number but NaN (the infinities are numbers too).
inline Rule<double> NotNaN() {
  return [](const double& v) -> std::optional<std::string> {
    if (std::isnan(v)) return "it must be a number";
    return std::nullopt;
  };
}

}  // namespace zq::config
