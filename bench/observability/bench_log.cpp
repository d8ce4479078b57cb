// Cost of log sites: a disabled site before any subscriber, a site the filter rejects, and an
// enabled event with four fields delivered to a subscriber that drops it. The peer is one relaxed
// atomic load per iteration, the floor a disabled site is meant to approach.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "observability/log.hpp"

namespace ob = quorvel::observability;

namespace {

struct Drop final : ob::Subscriber {
  std::atomic<std::uint64_t> seen{0};
  void on_event(const ob::Event& e) override { seen.fetch_add(e.fields.size(), std::memory_order_relaxed); }
};

std::atomic<std::uint8_t> g_flag{0};
std::uint64_t g_sink = 0;

template <class F>
double ns_per_op(std::uint64_t n, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < n; ++i) body(i);
  const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
  return d.count() / static_cast<double>(n);
}

constinit ob::Callsite g_rejected{"elsewhere", ob::Level::Info, "bench.rejected"};
constinit ob::Callsite g_enabled{"quorvel::bench", ob::Level::Info, "bench.enabled"};

void emit_site(const ob::Callsite& site, std::uint64_t i) {
  if (site.enabled()) {
    const ob::Field f[] = {{"telemetry_event", "bench.enabled"}, {"i", i}, {"ok", true}, {"name", "x"}};
    site.emit(f);
  } else {
    g_sink += i;
  }
}

}  // namespace

int main() {
  constexpr std::uint64_t kN = 50'000'000;
  const double peer = ns_per_op(kN, [](std::uint64_t i) { g_sink += g_flag.load(std::memory_order_relaxed) + i; });
  const double before_install = ns_per_op(kN, [](std::uint64_t i) { emit_site(g_enabled, i); });
  auto drop = std::make_shared<Drop>();
  ob::install_global_subscriber(drop, *ob::Filter::parse("quorvel=info"));
  const double rejected = ns_per_op(kN, [](std::uint64_t i) { emit_site(g_rejected, i); });
  const double enabled = ns_per_op(kN / 10, [](std::uint64_t i) { emit_site(g_enabled, i); });
  std::printf("atomic load (peer)          %8.3f ns/op  1.00x\n", peer);
  std::printf("disabled, no subscriber     %8.3f ns/op  %.2fx\n", before_install, before_install / peer);
  std::printf("disabled by the filter      %8.3f ns/op  %.2fx\n", rejected, rejected / peer);
  std::printf("enabled, 4 fields, dropped  %8.3f ns/op  %.2fx\n", enabled, enabled / peer);
  return g_sink == 42 && drop->seen == 0 ? 1 : 0;
}
