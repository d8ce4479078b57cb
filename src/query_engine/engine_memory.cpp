/*
 * Works out how much memory the process may use and turns that into the engine's limit, and
 * separately decides how many engine threads a limited address space can hold. The text of
 * /proc/self/cgroup is reduced to a membership line, then to a chain of directories whose smallest
 * parsed limit wins. That figure competes with physical memory and the address space before it is
 * halved. The address-space check measures the free room, tries thread counts downwards and words
 * a refusal when even one does not fit. A source that cannot be read counts as unknown and lowers
 * nothing.
 */
#include "query_engine/engine_memory.hpp"

#include <algorithm>
#include <charconv>
#include <format>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arrow/memory_pool.h>
#include <duckdb/common/allocator.hpp>

#include "query_engine/planning/partition_target.hpp"

namespace quorvel::query_engine {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, which parse_cgroup_memory_limit() turns into
// no limit, so callers need not test for it first. The stream is read to its end because files
// under /proc report a size of zero.
std::string read_small_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

struct Membership {
  std::string controllers;  // "memory", "cpu,cpuacct", "" for v2
  std::string path;         // relative to the hierarchy's root
};

// The line of /proc/self/cgroup ("ID:CONTROLLERS:PATH") whose controllers satisfy `wanted`.
template <class Wanted>
std::optional<Membership> membership_of(std::string_view text, Wanted wanted) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first two colons split the line, so the path may hold colons itself:
    // "4:memory:/a:b" gives controllers "memory" and path "/a:b".
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    Membership m{line.substr(first + 1, second - first - 1), line.substr(second + 1)};
    if (wanted(line.substr(0, first), m.controllers)) return m;
  }
  return std::nullopt;
}

// Compares whole names between commas, so "cpu,cpuacct" lists "cpuacct" but not "acct". An empty
// list holds nothing.
bool lists(std::string_view controllers, std::string_view name) {
  while (!controllers.empty()) {
    const auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

bool directory_at(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The process's cgroup directory under `mount`; the mount itself when the path is not there.
fs::path own_directory(const fs::path& mount, std::string_view path) {
  // The path is made relative first, because joining an absolute one would replace the mount. "/"
  // becomes empty and "/../x" becomes "../x", which would climb out of the mount; both give the
  // mount itself.
  const auto relative = fs::path(path).relative_path().lexically_normal();
  if (relative.empty() || relative.native().starts_with("..")) return mount;
  const auto own = mount / relative;
  return directory_at(own) ? own : mount;
}

// The directories from `own` up to `mount`, both included.
std::vector<fs::path> up_to(const fs::path& mount, fs::path own) {
  std::vector<fs::path> chain{own};
  // Going from mount/a/b, the chain is a/b, a, mount. The two later conditions end the walk at the
  // filesystem's root if `own` does not lie below `mount`.
  while (own != mount && own.has_relative_path() && own.parent_path() != own) {
    own = own.parent_path();
    chain.push_back(own);
  }
  return chain;
}

void keep_smaller(std::optional<MemoryBound>& best, std::optional<std::uint64_t> bytes, const fs::path& file,
                  std::string_view version) {
  if (!bytes) return;
  // On equal limits the earlier one stays, so the source names the cgroup nearest to the process.
  if (!best || *bytes < best->bytes) best = MemoryBound{*bytes, std::format("cgroup {} {}", version, file.string())};
}

std::optional<fs::path> v1_memory_mount(const fs::path& root) {
  if (directory_at(root / "memory")) return root / "memory";
  std::error_code error;
  // Controllers mounted together may share a directory named after the whole list, such as
  // "cpu,memory", so each name is searched as a list.
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (lists(it->path().filename().native(), "memory") && directory_at(it->path())) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text) {
  text = trimmed(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "536870912\n" is accepted once trimmed, while "max", an
  // empty text, trailing letters, zero and a value beyond 64 bits all give none.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  // cgroup v1 reports no limit as the largest page-aligned signed value.
  if (value >= (std::uint64_t{1} << 62)) return std::nullopt;
  return value;
}

std::optional<MemoryBound> cgroup_memory_limit(const fs::path& cgroup_root, std::string_view membership) {
  std::optional<MemoryBound> best;
  // v2: the unified hierarchy at the root, or beside the v1 controllers (hybrid).
  if (auto v2 = membership_of(membership, [](std::string_view id, std::string_view c) { return id == "0" && c.empty(); })) {
    std::optional<fs::path> mount;
    for (const auto& candidate : {cgroup_root, cgroup_root / "unified"}) {
      if (fs::exists(candidate / "cgroup.controllers")) {
        mount = candidate;
        break;
      }
    }
    if (mount) {
      for (const auto& dir : up_to(*mount, own_directory(*mount, v2->path))) {
        const auto file = dir / "memory.max";
        keep_smaller(best, parse_cgroup_memory_limit(read_small_file(file)), file, "v2");
      }
    }
  }
  // The v1 hierarchy is read even after v2 gave a limit, since on a hybrid system the memory
  // controller may sit in either; both feed the same minimum.
  if (auto v1 = membership_of(membership, [](std::string_view, std::string_view c) { return lists(c, "memory"); })) {
    if (auto mount = v1_memory_mount(cgroup_root)) {
      const auto own = own_directory(*mount, v1->path);
      for (const auto& dir : up_to(*mount, own)) {
        // An ancestor limits its descendants only when it accounts for them.
        if (dir != own && trimmed(read_small_file(dir / "memory.use_hierarchy")) == "0") continue;
        const auto file = dir / "memory.limit_in_bytes";
        keep_smaller(best, parse_cgroup_memory_limit(read_small_file(file)), file, "v1");
      }
    }
  }
  return best;
}

std::optional<MemoryBound> process_memory_bound(std::optional<std::uint64_t> address_space) {
  std::optional<MemoryBound> best;
  const auto resources = probe_system_resources();
  if (resources.memory && resources.memory->total_memory_bytes) {
    best = MemoryBound{*resources.memory->total_memory_bytes, "physical memory"};
  }
  if (auto cgroup = cgroup_memory_limit("/sys/fs/cgroup", read_small_file("/proc/self/cgroup"))) {
    if (!best || cgroup->bytes < best->bytes) best = std::move(cgroup);
  }
  if (address_space && (!best || *address_space < best->bytes)) best = MemoryBound{*address_space, "RLIMIT_AS"};
  return best;
}

MemoryBound default_engine_memory_limit(std::optional<std::uint64_t> address_space) {
  auto bound = process_memory_bound(address_space);
  // This fallback is used as it stands, not halved.
  if (!bound) return MemoryBound{std::uint64_t{1} << 30, "unknown"};
  // 16 GiB gives 8 GiB, but 300 MiB gives 256 MiB, because the minimum outweighs the half. The
  // source still names the bound that was halved.
  bound->bytes = std::max(bound->bytes / 2, kMinEngineMemoryLimit);
  return *bound;
}

std::expected<EngineAddressSpace, std::uint64_t> fit_engine_in_address_space(std::uint64_t free_bytes,
                                                                            const support::ThreadCost& cost,
                                                                            std::size_t threads_besides,
                                                                            std::size_t wanted) {
  // 256 MiB of margin plus twice 256 MiB, so 768 MiB. The minimum counts twice because the
  // engine's limit is at most half of engine_bytes.
  const auto fixed = kAddressSpaceMargin + 2 * kMinEngineMemoryLimit;
  for (std::size_t threads = std::max<std::size_t>(1, wanted); threads >= 1; --threads) {
    // One thread is subtracted because the asking thread already exists. If the cost came to 700
    // MiB with 2048 MiB free, 700 + 768 fits and the engine is left 2048 - 700 - 256 = 1092 MiB.
    const auto taken = cost.bytes_for(threads_besides + threads - 1);
    if (taken + fixed <= free_bytes) return EngineAddressSpace{threads, free_bytes - taken - kAddressSpaceMargin};
  }
  // The same sum the last round compared, for one engine thread, so the refusal states the least
  // that would have passed.
  return std::unexpected(cost.bytes_for(threads_besides) + fixed);
}

std::string address_space_refusal(const support::AddressSpace& space, std::uint64_t needed_beyond_mapped) {
  return std::format("the process's address-space limit (RLIMIT_AS, {}) is below the {} a Session needs ({} mapped "
                     "already, {} more for its threads, their heaps and its engine)",
                     support::size_text(space.limit_bytes), support::size_text(space.mapped_bytes + needed_beyond_mapped),
                     support::size_text(space.mapped_bytes), support::size_text(needed_beyond_mapped));
}

std::expected<void, std::string> check_session_address_space(std::size_t other_threads) {
  if (!support::limited_address_space()) return {};
  // Arrow's default pool (mimalloc) reserves its first arena, 1 GiB of address space, at its first
  // allocation wherever that much is free, and maps smaller pieces only where it is not. A session
  // that fits has that much free, so the arena is made now and counted below, not taken later from
  // what the engine was sized for.
  std::uint8_t* touched = nullptr;
  if (arrow::default_memory_pool()->Allocate(64, &touched).ok()) arrow::default_memory_pool()->Free(touched, 64);
  // Measured again after the allocation, so that the arena counts as mapped.
  const auto space = support::limited_address_space();
  // Asking for one thread tests only the minimum; the engine's real thread count is not chosen
  // here.
  auto fits = fit_engine_in_address_space(space->free_bytes(), support::thread_cost(), other_threads + kCallThreads, 1);
  if (!fits) return std::unexpected(address_space_refusal(*space, fits.error()));
  return {};
}

void release_unused_engine_memory() noexcept {
  try {
    // An exception leaving this noexcept function would end the process, so the flush runs inside
    // the try block.
    if (duckdb::Allocator::SupportsFlush()) duckdb::Allocator::FlushAll();
  } catch (...) {  // pages not given back now are given back by a later call
  }
}

}  // namespace quorvel::query_engine
