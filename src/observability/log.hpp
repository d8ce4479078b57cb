#pragma once
// The structured logging facility: events with a target, a level and typed fields, explicit spans,
// and one process-wide subscriber behind a directive filter.
//
// Emitting from a fixed site:
//
//   static constinit observability::Callsite site{"quorvel::tds", observability::Level::Info, "login.completed"};
//   if (site.enabled()) {
//     const observability::Field fields[] = {{"telemetry_event", "login.completed"}, {"elapsed_ms", ms}};
//     site.emit(fields, scope);              // scope: the Span the work runs in, or Span{} for none
//   }
//
// Spans are explicit values, never thread-local state, so they stay correct when a coroutine resumes
// on another thread: open one with Span::open(site, fields, parent) and pass it to the work (copies
// are cheap). A span whose site is disabled is transparent: open() returns the parent.
//
// Before install_global_subscriber() nothing is enabled and every check is one relaxed atomic load.
// String field values are scrubbed of credential values (support::redact_secrets) before a subscriber
// sees them; callers still redact outside texts as the telemetry rules require.
#include <atomic>
#include <concepts>
#include <optional>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "observability/filter.hpp"
#include "observability/level.hpp"

namespace quorvel::observability {

// A typed field value: text, signed or unsigned 64-bit integer, 64-bit float or boolean. Text is a
// view; it must outlive the emit call (spans copy their field texts).
class FieldValue {
 public:
  using Storage = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  FieldValue(std::string_view text) noexcept : value_(text) {}
  FieldValue(const std::string& text) noexcept : value_(std::string_view(text)) {}
  FieldValue(std::string&&) = delete;  // would dangle
  FieldValue(const char* text) noexcept : value_(text != nullptr ? std::string_view(text) : std::string_view()) {}
  template <std::same_as<bool> B>
  FieldValue(B b) noexcept : value_(static_cast<bool>(b)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  FieldValue(T v) noexcept : value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FieldValue(T v) noexcept : value_(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  FieldValue(T v) noexcept : value_(static_cast<double>(v)) {}

  const Storage& get() const noexcept { return value_; }
  const std::string_view* text() const noexcept { return std::get_if<std::string_view>(&value_); }

  // Text form: texts as they are, integers in decimal, "true"/"false", floats in plain decimal
  // notation with the fewest digits that read back ("1.5", "3", "NaN", "inf", "-inf").
  std::string to_text() const;

  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  Storage value_;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

// A fixed emission site. Declare as `static constinit`; its interest is computed once after the
// subscriber is installed and cached.
class Callsite {
 public:
  constexpr Callsite(std::string_view target, Level level, std::string_view name,
                     std::source_location location = std::source_location::current()) noexcept
      : target_(target), name_(name), file_(location.file_name()), line_(location.line()), level_(level) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  std::string_view target() const noexcept { return target_; }
  std::string_view name() const noexcept { return name_; }
  Level level() const noexcept { return level_; }
  std::string_view file() const noexcept { return file_; }
  std::uint_least32_t line() const noexcept { return line_; }

  // One comparison with the global threshold, then the cached per-site interest.
  bool enabled() const noexcept;

  // Emits an event at this site (call enabled() first to skip building fields).
  void emit(std::span<const Field> fields, const class Span& scope) const noexcept;
  void emit(std::span<const Field> fields) const noexcept;

 private:
  std::string_view target_;
  std::string_view name_;
  std::string_view file_;
  std::uint_least32_t line_;
  Level level_;
  mutable std::atomic<std::uint8_t> interest_{0};  // 0 unknown, 1 off, 2 on
};

struct OwnedField {
  std::string name;
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value;
  Field view() const;
};

// A span handle: shared, immutable, cheap to copy. A default-constructed Span is "no span".
class Span {
 public:
  Span() = default;

  // Opens a span at `site` inside `parent` (or at the top when parent is empty). When the site is
  // disabled the parent is returned unchanged.
  static Span open(const Callsite& site, std::span<const Field> fields, const Span& parent = Span{});

  explicit operator bool() const noexcept { return data_ != nullptr; }
  std::string_view name() const noexcept;
  std::string_view target() const noexcept;
  Level level() const noexcept;
  const std::vector<OwnedField>& fields() const noexcept;
  Span parent() const;

  // Names from the outermost span to this one.
  std::vector<std::string_view> scope_names() const;

 private:
  struct Data {
    std::string_view name;
    std::string_view target;
    Level level;
    std::vector<OwnedField> fields;
    std::shared_ptr<const Data> parent;
  };
  explicit Span(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// What a subscriber receives for one event; everything is valid only during the call.
struct Event {
  std::string_view target;
  Level level;
  std::string_view name;  // the site's name
  std::span<const Field> fields;
  const Span& scope;  // may be empty
  std::string_view file;  // where the event was emitted
  std::uint_least32_t line = 0;

  // The first field named `name`, if any.
  const FieldValue* field(std::string_view name) const noexcept;
  // "event <file>:<line>": how an event without a message is named.
  std::string location_name() const;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Runs on the emitting thread, possibly on many threads at once. Exceptions are swallowed.
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_open(const Span& /*span*/) {}
};

// Installs the process-wide subscriber with its filter. Only the first call succeeds (true); later
// calls change nothing and return false. Safe to call from several threads at once.
bool install_global_subscriber(std::shared_ptr<Subscriber> subscriber, Filter filter);
bool global_subscriber_installed() noexcept;

// Checks and emission for sites whose target or level is only known at run time.
bool enabled(std::string_view target, Level level) noexcept;
void emit(std::string_view target, Level level, std::string_view name, std::span<const Field> fields,
          const Span& scope = Span{}, std::source_location location = std::source_location::current()) noexcept;

// The filter text a logging initialiser uses: the explicit argument when given, else the environment
// value when set, and the default when the chosen text is blank (a blank argument does not fall back
// to the environment).
std::string_view select_filter_text(std::optional<std::string_view> argument,
                                    std::optional<std::string_view> environment) noexcept;

}  // namespace quorvel::observability
