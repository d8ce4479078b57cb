// Random batches through the token-row path and the direct encoder: any difference aborts.
#include <cstdio>
#include <cstdlib>

#include "compare.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string diff = quorvel::arrow_mssql::testing::compare_paths({data, size});
    if (!diff.empty()) {
        std::fprintf(stderr, "%s\n", diff.c_str());
        std::abort();
    }
    return 0;
}
