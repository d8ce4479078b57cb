/*
 * Carries events and spans from emission sites to the one installed subscriber. A check first
 * compares the level with a global threshold, then consults the filter, whose answer a Callsite
 * caches; emission scrubs credential texts and calls the subscriber on the same thread. The
 * threshold and the dispatch pointer are shared atomics that install_global_subscriber() sets
 * once, the dispatch first. Spans are chains of shared immutable data in which each node holds its
 * parent.
 */
#include "observability/log.hpp"

#include <charconv>
#include <cmath>
#include <new>
#include <optional>

#include "support/redaction.hpp"
#include "support/unicode_space.hpp"

namespace quorvel::observability {
namespace {

constexpr std::uint8_t kOff = 5;  // above every level

struct Dispatch {
  std::shared_ptr<Subscriber> subscriber;
  Filter filter;
};

// Threshold below which nothing is enabled; kOff until a subscriber is installed.
std::atomic<std::uint8_t> g_threshold{kOff};
// Taken by exchange before the dispatch is built, so of several racing installers one alone writes
// the storage.
std::atomic<bool> g_claimed{false};
std::atomic<const Dispatch*> g_dispatch{nullptr};

// The installed dispatch lives until the process ends and is never destroyed, so events emitted
// during static destruction still find it intact.
alignas(Dispatch) std::byte g_dispatch_storage[sizeof(Dispatch)];

bool level_passes(Level level) noexcept {
  // Relaxed is enough because this load guards no data: whoever passes goes on to load g_dispatch
  // with acquire and handles null.
  return static_cast<std::uint8_t>(level) >= g_threshold.load(std::memory_order_relaxed);
}

// Copies fields whose text holds a credential value into scrubbed storage, then calls `fn` with the
// fields to hand on.
template <class Fn>
void with_scrubbed(std::span<const Field> fields, Fn&& fn) {
  bool dirty = false;
  for (const auto& f : fields) {
    if (const auto* t = f.value.text(); t != nullptr && support::may_hold_secret(*t)) {
      dirty = true;
      break;
    }
  }
  if (!dirty) {
    fn(fields);
    return;
  }
  std::vector<std::string> texts;
  // Reserving up front matters: `copy` holds views into these strings, and a reallocation would
  // move short strings and leave those views dangling.
  texts.reserve(fields.size());
  std::vector<Field> copy;
  copy.reserve(fields.size());
  for (const auto& f : fields) {
    if (const auto* t = f.value.text(); t != nullptr && support::may_hold_secret(*t)) {
      texts.push_back(support::redact_secrets(*t));
      copy.push_back({f.name, FieldValue(std::string_view(texts.back()))});
    } else {
      copy.push_back(f);
    }
  }
  fn(std::span<const Field>(copy));
}

void deliver(const Dispatch& d, std::string_view target, Level level, std::string_view name,
             std::span<const Field> fields, const Span& scope, std::string_view file,
             std::uint_least32_t line) noexcept {
  // Covers the scrubbing as well as the subscriber, since its allocations can throw and would end
  // the process in a noexcept function.
  try {
    with_scrubbed(fields, [&](std::span<const Field> clean) {
      d.subscriber->on_event(Event{target, level, name, clean, scope, file, line});
    });
  } catch (...) {
    // Emitting never fails.
  }
}

}  // namespace

std::string FieldValue::to_text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Needs its own branch: std::to_string would promote the bool and give "1" or "0".
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) return "NaN";
          if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
          // Fixed notation is long at the extremes: the largest double has 309 digits, and the
          // smallest needs over 320 decimals. 512 bytes hold both.
          char buf[512];
          const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
          return std::string(buf, r.ptr);
        } else {
          return std::to_string(v);
        }
      },
      value_);
}

Field OwnedField::view() const {
  return std::visit(
      [&](const auto& v) -> Field {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return Field{name, FieldValue(std::string_view(v))};
        } else {
          return Field{name, FieldValue(v)};
        }
      },
      value);
}

bool Callsite::enabled() const noexcept {
  if (!level_passes(level_)) return false;
  const auto cached = interest_.load(std::memory_order_relaxed);
  // The cached answer is never reset, which holds because the filter does not change after
  // installation. Threads that race on the first check compute the same value.
  if (cached != 0) return cached == 2;
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  if (d == nullptr) return false;  // install still in progress: decide later, cache nothing
  const bool on = d->filter.enabled(target_, level_);
  interest_.store(on ? 2 : 1, std::memory_order_relaxed);
  return on;
}

// Does not consult the filter, so an event reaches the subscriber even where enabled() would be
// false; callers test it first.
void Callsite::emit(std::span<const Field> fields, const Span& scope) const noexcept {
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  if (d == nullptr) return;
  deliver(*d, target_, level_, name_, fields, scope, file_, line_);
}

void Callsite::emit(std::span<const Field> fields) const noexcept { emit(fields, Span{}); }

Span Span::open(const Callsite& site, std::span<const Field> fields, const Span& parent) {
  if (!site.enabled()) return parent;
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  if (d == nullptr) return parent;
  auto data = std::make_shared<Data>();
  // The name and target stay views into the site's text, which must outlive the span; field texts
  // are copied below.
  data->name = site.name();
  data->target = site.target();
  data->level = site.level();
  data->parent = parent.data_;
  data->fields.reserve(fields.size());
  for (const auto& f : fields) {
    OwnedField owned{std::string(f.name), std::int64_t{0}};
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            owned.value = support::redact_secrets(v);
          } else {
            owned.value = v;
          }
        },
        f.value.get());
    data->fields.push_back(std::move(owned));
  }
  Span span(std::move(data));
  // The subscriber sees the span complete, and if it throws the span is still returned.
  try {
    d->subscriber->on_span_open(span);
  } catch (...) {
  }
  return span;
}

std::string_view Span::name() const noexcept { return data_ ? data_->name : std::string_view{}; }
std::string_view Span::target() const noexcept { return data_ ? data_->target : std::string_view{}; }
Level Span::level() const noexcept { return data_ ? data_->level : Level::Info; }
const std::vector<OwnedField>& Span::fields() const noexcept {
  static const std::vector<OwnedField> kEmpty;
  return data_ ? data_->fields : kEmpty;
}
Span Span::parent() const { return data_ ? Span(data_->parent) : Span{}; }

std::vector<std::string_view> Span::scope_names() const {
  std::vector<std::string_view> names;
  // Walks from the inside out, then reverses: `quorvel.output`, `quorvel.workflow` comes back with
  // the workflow first.
  for (const Data* d = data_.get(); d != nullptr; d = d->parent.get()) names.push_back(d->name);
  return {names.rbegin(), names.rend()};
}

bool install_global_subscriber(std::shared_ptr<Subscriber> subscriber, Filter filter) {
  // A null subscriber is refused before the claim, so a later valid call can still succeed.
  if (!subscriber) return false;
  bool expected = false;
  if (!g_claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  // Read before `filter` is moved from on the next line.
  const auto most = filter.most_verbose();
  const Dispatch* d = ::new (static_cast<void*>(g_dispatch_storage)) Dispatch{std::move(subscriber), std::move(filter)};
  // Stored before the threshold opens. A reader may still see the new threshold with a null
  // pointer, as it loads the threshold relaxed, hence the null checks.
  g_dispatch.store(d, std::memory_order_release);
  g_threshold.store(most ? static_cast<std::uint8_t>(*most) : kOff, std::memory_order_release);
  return true;
}

bool global_subscriber_installed() noexcept { return g_dispatch.load(std::memory_order_acquire) != nullptr; }

bool enabled(std::string_view target, Level level) noexcept {
  if (!level_passes(level)) return false;
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  return d != nullptr && d->filter.enabled(target, level);
}

void emit(std::string_view target, Level level, std::string_view name, std::span<const Field> fields,
          const Span& scope, std::source_location location) noexcept {
  if (!enabled(target, level)) return;
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  if (d == nullptr) return;
  deliver(*d, target, level, name, fields, scope, location.file_name(), location.line());
}

const FieldValue* Event::field(std::string_view wanted) const noexcept {
  for (const auto& f : fields) {
    // Returns the first match, unlike event_message(), which takes the last.
    if (f.name == wanted) return &f.value;
  }
  return nullptr;
}

std::string Event::location_name() const { return "event " + std::string(file) + ":" + std::to_string(line); }

std::string_view select_filter_text(std::optional<std::string_view> argument,
                                    std::optional<std::string_view> environment) noexcept {
  const auto candidate = argument ? argument : environment;
  // The result may view the caller's text, so that text must outlive it. With a blank argument and
  // `debug` in the environment, the default is returned.
  if (!candidate || support::is_blank(*candidate)) return kDefaultFilter;
  return *candidate;
}

}  // namespace quorvel::observability
