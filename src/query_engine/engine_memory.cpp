#include "query_engine/engine_memory.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <duckdb/common/allocator.hpp>

#include "query_engine/planning/partition_target.hpp"

namespace quorvel::query_engine {
namespace {

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process's own cgroup directory under /sys/fs/cgroup (v2: the "0::" line of /proc/self/cgroup).
std::string own_cgroup_v2_dir() {
  std::istringstream lines(read_small_file("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("0::")) return "/sys/fs/cgroup" + line.substr(3);
  }
  return "/sys/fs/cgroup";
}

std::optional<std::uint64_t> cgroup_memory_limit() {
  for (const auto& path : {own_cgroup_v2_dir() + "/memory.max", std::string("/sys/fs/cgroup/memory.max"),
                           std::string("/sys/fs/cgroup/memory/memory.limit_in_bytes")}) {
    const auto text = read_small_file(path);
    if (!text.empty()) return parse_cgroup_memory_limit(text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  // cgroup v1 reports no limit as the largest page-aligned signed value.
  if (value >= (std::uint64_t{1} << 62)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> process_memory_bytes() {
  const auto resources = probe_system_resources();
  std::optional<std::uint64_t> total;
  if (resources.memory) total = resources.memory->total_memory_bytes;
  const auto limit = cgroup_memory_limit();
  if (total && limit) return std::min(*total, *limit);
  return total ? total : limit;
}

std::uint64_t default_engine_memory_limit() {
  const auto memory = process_memory_bytes();
  if (!memory) return std::uint64_t{1} << 30;
  return std::max(*memory / 2, kMinEngineMemoryLimit);
}

void release_unused_engine_memory() noexcept {
  try {
    if (duckdb::Allocator::SupportsFlush()) duckdb::Allocator::FlushAll();
  } catch (...) {  // pages not given back now are given back by a later call
  }
}

}  // namespace quorvel::query_engine
