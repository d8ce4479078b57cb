#pragma once
// A cause from another layer (the Delta library's error, the writer's MssqlWriteError, a TDS client
// error), held type-erased so the error enumeration does not depend on those layers. It keeps the
// cause's display text, its debug text and the original value, which the owner can get back with
// get<E>(). Immutable and shared, so safe to move and share between threads.
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace quorvel::report {

template <class E>
concept HasDisplay = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string_view>;
};

template <class E>
concept HasDebugString = requires(const E& e) {
  { e.debug_string() } -> std::convertible_to<std::string_view>;
};

class ErrorSource {
 public:
  // A cause known only by its text.
  explicit ErrorSource(std::string display, std::string debug = {})
      : display_(std::move(display)), debug_(debug.empty() ? display_ : std::move(debug)) {}

  // A cause with a display() member (and optionally debug_string()); the value is kept.
  template <HasDisplay E>
  static ErrorSource of(E error) {
    std::string display(error.display());
    std::string debug;
    if constexpr (HasDebugString<E>) debug = std::string(error.debug_string());
    ErrorSource out(std::move(display), std::move(debug));
    out.payload_ = std::make_shared<const E>(std::move(error));
    out.type_ = &typeid(E);
    return out;
  }

  std::string_view display() const noexcept { return display_; }
  std::string_view debug() const noexcept { return debug_; }

  // The original value when it was of type E.
  template <class E>
  const E* get() const noexcept {
    return (type_ != nullptr && *type_ == typeid(E)) ? static_cast<const E*>(payload_.get()) : nullptr;
  }

 private:
  std::string display_;
  std::string debug_;
  std::shared_ptr<const void> payload_;
  const std::type_info* type_ = nullptr;
};

// Builds an ErrorSource from an error of any supported kind.
inline ErrorSource to_error_source(ErrorSource e) { return e; }
template <HasDisplay E>
ErrorSource to_error_source(E e) {
  return ErrorSource::of(std::move(e));
}
inline ErrorSource to_error_source(std::string text) { return ErrorSource(std::move(text)); }

}  // namespace quorvel::report
