#pragma once
// A coroutine's blocking step on another executor (support/offload.hpp), under the engine's name.
#include "support/offload.hpp"

namespace quorvel::query_engine {

using support::run_blocking_on;

}  // namespace quorvel::query_engine
