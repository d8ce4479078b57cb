#pragma once
// The five settings a Delta scan runs with; defined with the partition target, which resolves them.
#include "query_engine/planning/partition_target.hpp"
