// Fuzzes the parsers that take outside bytes: log JSON actions, statistics, schemas, partition
// values and deletion-vector payloads. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "table_formats/delta/kernel/actions.hpp"
#include "table_formats/delta/kernel/deletion_vector.hpp"
#include "table_formats/delta/kernel/schema.hpp"
#include "table_formats/delta/kernel/stats.hpp"
#include "table_formats/delta/kernel/values.hpp"

namespace dk = quorvel::delta::kernel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // size is at least 1 here, so size - 1 cannot wrap. The selector byte is kept out of the
    // parser's input.
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: (void)dk::parse_json_actions(input, "fuzz.json"); break;
        case 1: {
            auto rows = dk::decode_deletion_vector_bitmap(input);
            if (rows) {
                // Starts at 1 to compare neighbours, so an empty or one-row result passes. A
                // decode failure is an accepted outcome and skips the check.
                for (size_t i = 1; i < rows->size(); ++i) {
                    if ((*rows)[i - 1] >= (*rows)[i]) __builtin_trap();  // must be ascending and distinct
                }
            }
            break;
        }
        case 2: {
            auto raw = dk::z85_decode(input, true);
            // Payloads that survive the text decoding go on to the bitmap decoder, so the two
            // stages run in sequence.
            if (raw) (void)dk::decode_deletion_vector_bitmap(*raw);
            break;
        }
        case 3:
            (void)dk::stats_num_records(input);
            (void)dk::parse_file_statistics(input);
            break;
        case 4: {
            auto schema = dk::parse_schema(input);
            if (schema) {
                (void)dk::to_arrow_schema(**schema, dk::ColumnMappingMode::Name);
                (void)dk::to_physical_arrow_schema(**schema, dk::ColumnMappingMode::Id);
            }
            break;
        }
        case 5: {
            static const char* types[] = {"long", "integer", "double", "date", "timestamp", "timestamp_ntz",
                                          "decimal(10,3)", "boolean", "binary", "decimal(38,0)"};
            if (input.empty()) break;
            // The cast matters where char is signed: a byte of 0x80 or more would otherwise give a
            // negative remainder and index.
            auto type = dk::parse_type_json(nlohmann::json(types[static_cast<uint8_t>(input[0]) % 10]));
            // Bytes 05 06 followed by "1.5" pick this case (5 % 6), then decimal(10,3) (6 % 10),
            // and parse "1.5" as its value.
            if (type) (void)dk::parse_partition_value(std::string(input.substr(1)), **type);
            break;
        }
    }
    return 0;
}
