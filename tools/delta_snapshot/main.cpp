// delta-snapshot URL [--version N] [--option KEY=VALUE]... [--summary]: prints one JSON object
// describing the table at that version; options are storage options (S3 endpoint, credentials...). --summary replaces the file list by counts, the load time and the time of building the file list (benchmarks).
#include <arrow/scalar.h>
#include <arrow/type.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "table_formats/delta/kernel/deletion_vector.hpp"
#include "table_formats/delta/kernel/snapshot.hpp"
#include "table_formats/delta/kernel/stats.hpp"
#include "table_formats/delta/kernel/values.hpp"

namespace dk = quorvel::delta::kernel;

namespace {

// Returns 2 for bad arguments, so a script can tell them from the 1 of a table that failed to
// load.
int usage() {
    std::cerr << "usage: delta-snapshot URL [--version N] [--option KEY=VALUE]... [--summary]\n";
    return 2;
}

// Sends the error twice: as JSON with its kind to stdout for programs, and as a plain line to
// stderr for people.
int report_error(const dk::Error& e) {
    nlohmann::json out = {{"error", e.message}, {"kind", dk::error_kind_name(e.kind)}};
    std::cout << out.dump() << "\n";
    std::cerr << "delta-snapshot: " << e.message << "\n";
    return 1;
}

// Numbers stay numbers; dates and timestamps take ISO forms, decimals their exact text, binary hex.
nlohmann::json scalar_json(const arrow::Scalar& s) {
    // Checked first because the value field of a null scalar means nothing.
    if (!s.is_valid) return nullptr;
    // The static casts below are unchecked and rely on the type id matching the scalar class.
    switch (s.type->id()) {
        case arrow::Type::BOOL: return static_cast<const arrow::BooleanScalar&>(s).value;
        case arrow::Type::INT8: return static_cast<const arrow::Int8Scalar&>(s).value;
        case arrow::Type::INT16: return static_cast<const arrow::Int16Scalar&>(s).value;
        case arrow::Type::INT32: return static_cast<const arrow::Int32Scalar&>(s).value;
        case arrow::Type::INT64: return static_cast<const arrow::Int64Scalar&>(s).value;
        case arrow::Type::FLOAT: return static_cast<const arrow::FloatScalar&>(s).value;
        case arrow::Type::DOUBLE: return static_cast<const arrow::DoubleScalar&>(s).value;
        case arrow::Type::STRING: return std::string(static_cast<const arrow::StringScalar&>(s).view());
        case arrow::Type::DATE32: return dk::format_date(static_cast<const arrow::Date32Scalar&>(s).value);
        case arrow::Type::TIMESTAMP:
            // The flag is true when the type names a time zone. The stored number is handed over
            // as microseconds, without a look at the type's unit.
            return dk::format_timestamp_micros(static_cast<const arrow::TimestampScalar&>(s).value,
                                               !static_cast<const arrow::TimestampType&>(*s.type).timezone().empty());
        case arrow::Type::DECIMAL128:
            // The scalar holds the unscaled integer and the scale sits in the type: 12345 with
            // scale 2 becomes "123.45". Text avoids the rounding of a JSON double.
            return static_cast<const arrow::Decimal128Scalar&>(s).value.ToString(
                static_cast<const arrow::Decimal128Type&>(*s.type).scale());
        case arrow::Type::BINARY: {
            static const char* hex = "0123456789abcdef";
            std::string out;
            // The unsigned type matters: a signed char from 80 upward would be negative and index
            // before the table. C3 gives 'c' from the high four bits and '3' from the low four.
            for (unsigned char c : static_cast<const arrow::BinaryScalar&>(s).view()) {
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            return out;
        }
        // Types without a case of their own fall back to Arrow's text form.
        default: return s.ToString();
    }
}

// An absent list and an empty one both print as [], so the output does not tell them apart.
nlohmann::json features(const std::optional<std::vector<std::string>>& list) {
    if (!list) return nlohmann::json::array();
    return nlohmann::json(*list);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    std::optional<uint64_t> version;
    bool summary = false;
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // When the value is missing this test fails, and the flag drops through to the usage
        // branch, since a path may not start with "--".
        if (arg == "--version" && i + 1 < argc) {
            std::string v = argv[++i];
            uint64_t n = 0;
            auto r = std::from_chars(v.data(), v.data() + v.size(), n);
            // The second test demands that the whole text was a number: "12x" stops at the x and
            // is refused. An empty text, a sign or a number beyond 64 bits is caught as well.
            if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return usage();
            version = n;
        } else if (arg == "--option" && i + 1 < argc) {
            std::string kv = argv[++i];
            auto eq = kv.find('=');
            // Refuses an empty key but lets an empty value through. Just the first '=' splits, so
            // "a=b=c" gives key a and value b=c.
            if (eq == 0 || eq == std::string::npos) return usage();
            // A repeated key keeps its last value.
            options[kv.substr(0, eq)] = kv.substr(eq + 1);
        } else if (arg == "--summary") {
            summary = true;
        } else if (path.empty() && !arg.starts_with("--")) {
            path = arg;
        } else {
            return usage();
        }
    }
    if (path.empty()) return usage();

    auto root = dk::parse_table_location(path);
    if (!root) return report_error(root.error());
    auto engine = dk::Engine::create(*root, options);
    if (!engine) return report_error(engine.error());
    // Started after the engine exists, so load_seconds covers the snapshot load alone.
    auto started = std::chrono::steady_clock::now();
    auto snapshot = dk::Snapshot::load(*engine, version);
    std::chrono::duration<double> load_time = std::chrono::steady_clock::now() - started;
    if (!snapshot) return report_error(snapshot.error());
    const dk::Snapshot& snap = **snapshot;
    if (summary) {
        // The checkpoint's files are built on the first files() call; timed apart from the load.
        started = std::chrono::steady_clock::now();
        const auto& all_files = snap.files();
        std::chrono::duration<double> files_time = std::chrono::steady_clock::now() - started;
        // A file without statistics, or whose statistics lack a record count, adds 0, so the sum
        // can be lower than the real row count.
        uint64_t records = 0;
        for (const auto& f : all_files) {
            if (f.stats) records += dk::stats_num_records(*f.stats).value_or(0);
        }
        nlohmann::json out = {{"version", snap.version()}, {"num_files", snap.num_files()},
                              {"num_records", records}, {"load_seconds", load_time.count()},
                              {"files_seconds", files_time.count()},
                              {"checkpoint_version", snap.checkpoint_version() ? nlohmann::json(*snap.checkpoint_version()) : nlohmann::json()}};
        std::cout << out.dump() << "\n";
        // Leaves before schema conversion, partition values and deletion vectors, so an error in
        // those does not show up in summary mode.
        return 0;
    }
    auto schema = snap.arrow_schema();
    if (!schema) return report_error(schema.error());

    nlohmann::json out;
    out["version"] = snap.version();
    out["table_uri"] = snap.table_root().text();
    out["protocol"] = {
        {"min_reader_version", snap.protocol().min_reader_version},
        {"min_writer_version", snap.protocol().min_writer_version},
        {"reader_features", features(snap.protocol().reader_features)},
        {"writer_features", features(snap.protocol().writer_features)},
    };
    // The schema goes out as Arrow's text, not as nested JSON; true includes the metadata.
    out["schema"] = (*schema)->ToString(true);
    out["column_mapping_mode"] = dk::column_mapping_mode_name(snap.column_mapping_mode());
    out["partition_columns"] = snap.partition_columns();
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : snap.files()) {
        nlohmann::json file;
        file["path"] = f.path;
        file["size"] = f.size;
        auto values = snap.partition_values(f);
        // One bad file fails the whole run. Nothing has been printed yet, so stdout then holds the
        // error object alone and no partial table.
        if (!values) return report_error(values.error());
        // Starts as an object so that an unpartitioned table prints {} and not null.
        nlohmann::json pv = nlohmann::json::object();
        for (const auto& [k, v] : *values) pv[k] = scalar_json(*v);
        file["partition_values"] = pv;
        // Stays empty, and prints as null, both without statistics and when they hold no count.
        // Unlike in the summary, an unknown count is not turned into 0.
        std::optional<uint64_t> num_records;
        if (f.stats) num_records = dk::stats_num_records(*f.stats);
        file["num_records"] = num_records ? nlohmann::json(*num_records) : nlohmann::json();
        // Both keys are set up front, so a file without a deletion vector has the same fields as
        // one with it.
        file["dv_cardinality"] = nullptr;
        file["deletion_vector"] = nullptr;
        if (f.deletion_vector) {
            const auto& dv = *f.deletion_vector;
            // Reads and decodes the vector, not just its descriptor, so a damaged or absent one is
            // found here.
            auto rows = dk::read_deletion_vector(**engine, dv);
            if (!rows) return report_error(rows.error().context("data file '" + f.path + "'"));
            // This is the number of rows decoded, while "cardinality" below is the number the
            // descriptor states; printing both lets a reader compare them.
            file["dv_cardinality"] = rows->size();
            // The storage type is a single char and is wrapped in a string, because a bare char
            // would print as a number.
            file["deletion_vector"] = {
                {"storage_type", std::string(1, dv.storage_type)},
                {"path_or_inline_dv", dv.path_or_inline_dv},
                {"offset", dv.offset ? nlohmann::json(*dv.offset) : nlohmann::json()},
                {"size_in_bytes", dv.size_in_bytes},
                {"cardinality", dv.cardinality},
            };
        }
        files.push_back(std::move(file));
    }
    out["files"] = std::move(files);
    // Printed once, after the last file succeeded.
    std::cout << out.dump() << "\n";
    return 0;
}
