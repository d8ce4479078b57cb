/*
 * Copies each event into strings of its own, so tests can inspect it after the emitting call has
 * returned and its views are gone. Emitting threads append under a mutex, and take() hands over
 * the whole list. The subscriber is shared by the process, so events left by one test stay until
 * someone takes them.
 */
#pragma once
// A subscriber that records every event it receives, installed once for the whole test binary.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "observability/log.hpp"

namespace quorvel::observability::testing {

struct CapturedEvent {
  std::string target;
  Level level;
  std::string name;
  std::vector<std::pair<std::string, FieldValue::Storage>> fields;  // texts copied below
  std::vector<std::string> field_texts;                             // to_text() of each field
  std::vector<std::string> spans;

  std::vector<std::string> field_names() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
  }
  // Returns the text of the first field with that name; field_texts runs parallel to fields, so
  // both must be filled together.
  std::string text(const std::string& field) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].first == field) return field_texts[i];
    }
    return "<missing>";
  }
  bool is_u64(const std::string& field) const {
    for (const auto& f : fields) {
      if (f.first == field) return std::holds_alternative<std::uint64_t>(f.second);
    }
    return false;
  }
};

class CaptureSubscriber final : public Subscriber {
 public:
  void on_event(const Event& event) override {
    CapturedEvent c{std::string(event.target), event.level, std::string(event.name), {}, {}, {}};
    for (const auto& f : event.fields) {
      auto storage = f.value.get();
      if (f.value.text() != nullptr) storage = std::string_view{};  // views are not kept
      c.fields.emplace_back(std::string(f.name), storage);
      c.field_texts.push_back(f.value.to_text());
    }
    for (const auto n : event.scope.scope_names()) c.spans.emplace_back(n);
    // Locked only after the copy is complete, so threads do not wait while another formats its
    // fields.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(c));
  }
  std::vector<CapturedEvent> take() {
    std::lock_guard lock(mutex_);
    // Swaps in an empty list, so an event is returned once.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// The process-wide capture subscriber (installed on first use with `filter_text`).
inline CaptureSubscriber& capture(std::string_view filter_text = "quorvel=trace,quorvel::quiet=warn,other=info") {
  // Runs once even when several threads call first; a filter_text passed by a later call has no
  // effect.
  static std::shared_ptr<CaptureSubscriber> sub = [&] {
    auto s = std::make_shared<CaptureSubscriber>();
    auto filter = Filter::parse(filter_text);
    install_global_subscriber(s, std::move(*filter));
    return s;
  }();
  return *sub;
}

}  // namespace quorvel::observability::testing
