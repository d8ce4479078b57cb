#pragma once
// A cause from another layer (the Delta library's error, the writer's MssqlWriteError, a TDS client
// error), held type-erased so the error enumeration does not depend on those layers. It keeps the
// cause's display text, its debug text, its chain (the cause and every cause below it, one line
// each, outermost first, escaped and with credential values removed) and the original value, which
// the owner can get back with get<E>(). Immutable and shared, so safe to move and share between threads.
#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace quorvel::report {

template <class E>
concept HasDisplay = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string_view>;
};

template <class E>
concept HasDebugString = requires(const E& e) {
  { e.debug_string() } -> std::convertible_to<std::string_view>;
};

// The error and its causes as raw texts, outermost first (escaped when the chain is built).
template <class E>
concept HasChainLines = requires(const E& e) {
  { e.chain_lines() } -> std::convertible_to<std::vector<std::string>>;
};

// The same as texts already fit to leave the system (a CoreError nested as a cause).
template <class E>
concept HasOutgoingChain = requires(const E& e) {
  { e.outgoing_chain() } -> std::convertible_to<std::vector<std::string>>;
};

// A raw text made fit to leave the system: escaped, credential values removed.
std::string outgoing_line(std::string_view raw);

class ErrorSource {
 public:
  // A cause known only by its text.
  explicit ErrorSource(std::string display, std::string debug = {})
      : display_(std::move(display)), debug_(debug.empty() ? display_ : std::move(debug)) {
    chain_.push_back(outgoing_line(display_));
  }

  // A cause with a display() member (and optionally debug_string() and a chain); the value is kept.
  template <HasDisplay E>
  static ErrorSource of(E error) {
    std::string display(error.display());
    std::string debug;
    if constexpr (HasDebugString<E>) debug = std::string(error.debug_string());
    ErrorSource out(std::move(display), std::move(debug));
    if constexpr (HasOutgoingChain<E>) {
      out.chain_ = error.outgoing_chain();
    } else if constexpr (HasChainLines<E>) {
      out.chain_.clear();
      for (const auto& line : error.chain_lines()) out.chain_.push_back(outgoing_line(line));
    }
    out.payload_ = std::make_shared<const E>(std::move(error));
    out.type_ = &typeid(E);
    return out;
  }

  // A cause known by its chain alone (lines already fit to leave the system); the first line is
  // its display text.
  static ErrorSource from_chain(std::vector<std::string> outgoing_lines) {
    ErrorSource out(outgoing_lines.empty() ? std::string() : outgoing_lines.front());
    out.chain_ = std::move(outgoing_lines);
    return out;
  }

  std::string_view display() const noexcept { return display_; }
  std::string_view debug() const noexcept { return debug_; }
  // This cause and the causes below it, outermost first, each fit to leave the system.
  std::span<const std::string> chain() const noexcept { return chain_; }

  // The original value when it was of type E.
  template <class E>
  const E* get() const noexcept {
    return (type_ != nullptr && *type_ == typeid(E)) ? static_cast<const E*>(payload_.get()) : nullptr;
  }

 private:
  std::string display_;
  std::string debug_;
  std::vector<std::string> chain_;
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
