// Option values: what the option set holds for every registered option, a
// reader of texts into the bound variable and the variable's text form.
//
// `Add` (config.h) makes one of these for a variable of a supported kind:
// bool, the integer types, double, std::chrono::nanoseconds, std::string,
// an enum (as its underlying integer), or any type with `Set(text)` and
// `String()` (StringSlice, StringChoose, the digester's tag delimiters),
// whose `Set` returns absl::Status, std::optional<std::string> (the error
// text) or bool (false: "parse error").
//
// Set leaves in the variable what the kind leaves for a rejected text
// (kinds.h); SetOrKeep leaves the variable as it was, for the sources whose
// rejected texts are ignored: a bad ZQ_MAX_CONN must not turn capture off.
//
// Contract: the holder only points at the caller's variable; the variable
// must outlive the option set (in the agent both are process-wide).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "config/kinds.h"

namespace zq::config {

class Value {
 public:
  virtual ~Value() = default;
  virtual absl::Status Set(std::string_view text) = 0;
  virtual absl::Status SetOrKeep(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Flags may stand alone on the command line ("-dry-run").
  virtual bool IsBoolFlag() const { return false; }
};

template <class T>
concept SetAndString = requires(T& v, const T& c, std::string_view s) {
  v.Set(s);
  { c.String() } -> std::convertible_to<std::string>;
};

namespace internal {

// A holder of a T variable: SetOrKeep as a copy taken before Set.
template <class T>
class Bound : public Value {
 public:
  absl::Status SetOrKeep(std::string_view text) final {
    T before = *p_;
    auto err = Set(text);
    if (!err.ok()) *p_ = std::move(before);
    return err;
  }

 protected:
  explicit Bound(T* p) : p_(p) {}
  T* p_;
};

class BoolValue final : public Bound<bool> {
 public:
  explicit BoolValue(bool* p) : Bound(p) {}
  absl::Status Set(std::string_view text) override {
    auto r = ParseBool(text);
    *p_ = r.value;
    return r.error;
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
};

template <class T>
class IntValue final : public Bound<T> {
  using Bound<T>::p_;

 public:
  explicit IntValue(T* p) : Bound<T>(p) {}
  absl::Status Set(std::string_view text) override {
    constexpr int bits = static_cast<int>(sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      auto r = ParseInt(text, bits);
      *p_ = static_cast<T>(r.value);
      return r.error;
    } else {
      auto r = ParseUint(text, bits);
      *p_ = static_cast<T>(r.value);
      return r.error;
    }
  }
  std::string String() const override { return std::to_string(*p_); }
};

template <class E>
class EnumValue final : public Bound<E> {
  using Bound<E>::p_;

 public:
  using U = std::underlying_type_t<E>;
  explicit EnumValue(E* p) : Bound<E>(p) {}
  absl::Status Set(std::string_view text) override {
    U u = static_cast<U>(*p_);
    IntValue<U> inner(&u);
    auto err = inner.Set(text);
    *p_ = static_cast<E>(u);
    return err;
  }
  std::string String() const override { return std::to_string(static_cast<U>(*p_)); }
};

class FloatValue final : public Bound<double> {
 public:
  explicit FloatValue(double* p) : Bound(p) {}
  absl::Status Set(std::string_view text) override {
    auto r = ParseFloat(text);
    *p_ = r.value;
    return r.error;
  }
  std::string String() const override { return FormatFloat(*p_); }
};

class DurationValue final : public Bound<std::chrono::nanoseconds> {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : Bound(p) {}
  absl::Status Set(std::string_view text) override {
    auto r = ParseDuration(text);
    *p_ = r.value;
    return r.error.ok() ? absl::OkStatus() : absl::InvalidArgumentError(kParseError);
  }
  std::string String() const override { return FormatDuration(*p_); }
};

class TextValue final : public Bound<std::string> {
 public:
  explicit TextValue(std::string* p) : Bound(p) {}
  absl::Status Set(std::string_view text) override {
    p_->assign(text);
    return absl::OkStatus();
  }
  std::string String() const override { return *p_; }
};

template <SetAndString T>
class AnyValue final : public Bound<T> {
  using Bound<T>::p_;

 public:
  explicit AnyValue(T* p) : Bound<T>(p) {}
  absl::Status Set(std::string_view text) override {
    using R = decltype(p_->Set(text));
    if constexpr (std::is_same_v<R, absl::Status>) {
      return p_->Set(text);
    } else if constexpr (std::is_same_v<R, std::optional<std::string>>) {
      auto err = p_->Set(text);
      return err ? absl::InvalidArgumentError(*err) : absl::OkStatus();
    } else if constexpr (std::is_same_v<R, bool>) {
      return p_->Set(text) ? absl::OkStatus() : absl::InvalidArgumentError(kParseError);
    } else {
      static_assert(std::is_void_v<R>, "Set must return absl::Status, an optional error text, bool or void");
      p_->Set(text);
      return absl::OkStatus();
    }
  }
  std::string String() const override { return std::string(p_->String()); }
};

}  // namespace internal

// The holder for a variable of a supported kind, or null for any other
// type (the option set turns that into its registration fault).
template <class T>
std::unique_ptr<Value> MakeValue(T* var) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::make_unique<internal::BoolValue>(var);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    return std::make_unique<internal::IntValue<T>>(var);
  } else if constexpr (std::is_enum_v<T>) {
    return std::make_unique<internal::EnumValue<T>>(var);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::make_unique<internal::FloatValue>(var);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return std::make_unique<internal::DurationValue>(var);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<internal::TextValue>(var);
  } else if constexpr (SetAndString<T>) {
    return std::make_unique<internal::AnyValue<T>>(var);
  } else {
    return nullptr;
  }
}

}  // namespace zq::config
