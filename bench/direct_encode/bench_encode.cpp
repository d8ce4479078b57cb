// Direct row encoding of a 10 M-row batch stream (int, bigint, nvarchar, decimal(18,4), float,
// datetime2(7), bit, nvarchar; 10% nulls), single thread: measure, cut into 8 MiB ranges and write
// the ranges in place into a reused request buffer. Compared in the same run with memcpy of the same
// ranges' bytes into the same request buffer (from a source as large as the input batches) and with
// the token-row path (token rows encoded by the client) on the same batches. Also the whole-range
// payloads of plans without a variable-width column.
// usage: bench_direct_encode [ROWS]
#include <arrow/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <format>
#include <random>
#include <string>
#include <vector>

#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/direct/rows/append.hpp"
#include "arrow_mssql/write/record_batch.hpp"
#include "arrow_mssql/write/writer.hpp"
#include "tds_client/tds/codec/bulk_load.hpp"

namespace am = quorvel::arrow_mssql;
namespace client = quorvel::tds_client::client;
namespace tds = quorvel::tds;

namespace {

// ROWS is rounded up to whole batches of this size, so asking for 1 row still encodes 65536.
constexpr std::int64_t kBatchRows = 65536;
// The timed loops cycle through these batches by index modulo 16, so input memory stays the same
// however large ROWS is. 16 x 65536 gives 1,048,576 distinct rows; the default 10 M rows need 153
// batches, which is about nine and a half rounds.
constexpr int kDistinctBatches = 16;

// Builds one column of kBatchRows cells, about one in ten null. value receives the absolute row
// number base + r, so consecutive batches continue one sequence.
template <class B, class F>
std::shared_ptr<arrow::Array> build(B&& b, std::int64_t base, std::mt19937_64& rng, F value) {
    for (std::int64_t r = 0; r < kBatchRows; ++r) {
        // One draw is taken for each cell, null or not, and a null uses up its row number: the
        // next cell still gets base + r + 1.
        if (rng() % 10 == 0) {
            (void)b.AppendNull();
        } else {
            (void)b.Append(value(base + r));
        }
    }
    return *b.Finish();
}

// Columns must be pushed in the schema's field order, because RecordBatch::Make pairs them by
// position and main picks them by index. They all draw from the same rng, so adding or moving a
// column changes the null pattern of those built after it.
std::shared_ptr<arrow::RecordBatch> make_batch(const std::shared_ptr<arrow::Schema>& schema, std::int64_t base, std::mt19937_64& rng) {
    std::vector<std::shared_ptr<arrow::Array>> cols;
    cols.push_back(build(arrow::Int32Builder(), base, rng, [](std::int64_t i) { return static_cast<std::int32_t>(i); }));
    cols.push_back(build(arrow::Int64Builder(), base, rng, [](std::int64_t i) { return i * 7; }));
    cols.push_back(build(arrow::StringBuilder(), base, rng, [](std::int64_t i) { return std::format("name{}", i % 1000); }));
    // The integer is the unscaled value: at scale 4, row 12345 holds 1.2345.
    cols.push_back(build(arrow::Decimal128Builder(arrow::decimal128(18, 4)), base, rng,
                         [](std::int64_t i) { return arrow::Decimal128(i % 1000000); }));
    cols.push_back(build(arrow::DoubleBuilder(), base, rng, [](std::int64_t i) { return static_cast<double>(i) * 0.5; }));
    // Microseconds since the Unix epoch, one second per row: row 0 is 2024-01-01 00:00:00 and row
    // 60 is one minute later.
    cols.push_back(build(arrow::TimestampBuilder(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool()), base, rng,
                         [](std::int64_t i) { return 1'704'067'200'000'000 + i * 1'000'000; }));
    cols.push_back(build(arrow::BooleanBuilder(), base, rng, [](std::int64_t i) { return i % 2 == 1; }));
    cols.push_back(build(arrow::StringBuilder(), base, rng, [](std::int64_t i) { return std::format("c{}", i % 100); }));
    return arrow::RecordBatch::Make(schema, kBatchRows, cols);
}

// Wall time, which includes any time the thread was off the core; thread_cpu_seconds gives the
// other view.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// CPU time of this thread: on a shared machine it leaves out the time other processes held the core.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t rows = argc > 1 ? std::stoll(argv[1]) : 10'000'000;
    auto schema = arrow::schema({arrow::field("id", arrow::int32()), arrow::field("big", arrow::int64()),
                                 arrow::field("name", arrow::utf8()), arrow::field("price", arrow::decimal128(18, 4)),
                                 arrow::field("ratio", arrow::float64()), arrow::field("ts", arrow::timestamp(arrow::TimeUnit::MICRO)),
                                 arrow::field("flag", arrow::boolean()), arrow::field("code", arrow::utf8())});
    // One policy set feeds the mapping and both writer plans, so the direct and token paths target
    // the same SQL types. The nvarchar(20) here has to agree with the 40-byte length in the token
    // metadata further down.
    am::SchemaPolicyOptions policies{am::StringPolicy::nvarchar(20), am::BinaryPolicy::varbinary_max(),
                                     am::TimezonePolicy::DateTimeOffset, am::NanosecondPolicy::RejectNon100ns,
                                     am::UInt64Policy::Decimal20_0, am::DecimalPolicy::NormalizeNegativeScale,
                                     am::Decimal256Policy::CheckedDowncast, am::FloatPolicy::RejectNonFinite,
                                     am::Date64Policy::TimestampDateTime2};
    auto table = am::plan_table_mapping(*schema, policies);
    // A failed mapping is passed on as this plan's error, so the single check below covers the
    // mapping and both plans.
    auto direct_plan = table ? am::build_writer_plan(am::WriteBackend::DirectRawBulk, policies, table->mappings)
                             : std::unexpected(table.error());
    auto token_plan = table ? am::build_writer_plan(am::WriteBackend::BaselineTokenRow, policies, table->mappings)
                            : std::unexpected(table.error());
    if (!direct_plan || !token_plan) {
        std::fprintf(stderr, "planning failed\n");
        return 1;
    }
    // The fixed seed gives the same nulls on each run, so byte counts and range cuts can be
    // compared between runs.
    std::mt19937_64 rng(7);
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    for (int b = 0; b < kDistinctBatches; ++b) batches.push_back(make_batch(schema, b * kBatchRows, rng));
    // Rounds up: 100000 rows become 2 batches, or 131072 rows. The figures printed later therefore
    // use encoded_rows, not the requested count.
    const std::int64_t batch_count = (rows + kBatchRows - 1) / kBatchRows;
    // An optional extra report; the run goes on to the other measurements afterwards.
    if (std::getenv("QV_BENCH_COLUMNS")) {
        // Per column: measure + in-place encode of that column alone, ns per cell.
        for (int c = 0; c < schema->num_fields(); ++c) {
            // A one-column schema gets its own mapping and plan, and the batch below reuses the
            // existing array, so the cells and nulls are those of the full run.
            auto one = arrow::schema({schema->field(c)});
            auto t = am::plan_table_mapping(*one, policies);
            auto plan = am::build_writer_plan(am::WriteBackend::DirectRawBulk, policies, t->mappings);
            client::RawRowBuffer buf;
            double ms = 0, es = 0;
            for (int b = 0; b < kDistinctBatches; ++b) {
                auto batch = arrow::RecordBatch::Make(one, kBatchRows, {batches[b]->column(c)});
                auto t0 = std::chrono::steady_clock::now();
                auto m = am::measure_direct_batch(*plan->direct_encoder, *batch);
                ms += seconds_since(t0);
                buf.clear();
                client::RawRowWriter w(buf);
                // The timer restarts here so that clearing the buffer and making the writer count
                // for neither figure.
                t0 = std::chrono::steady_clock::now();
                (void)am::append_direct_rows(*plan->direct_encoder, *batch, *m, 0, kBatchRows, w);
                es += seconds_since(t0);
            }
            // ms and es hold seconds, not milliseconds. Null cells are counted too: 0.01 s over
            // 1,048,576 cells prints as about 9.5 ns per cell.
            const double cells = kDistinctBatches * static_cast<double>(kBatchRows);
            std::printf("%-6s measure %.1f ns/cell, encode %.1f ns/cell\n", schema->field(c)->name().c_str(), ms / cells * 1e9, es / cells * 1e9);
        }
    }

    // Direct: measure, ranges, in place into a request buffer that is emptied after every range.
    client::RawRowBuffer request;
    // Holds an 8 MiB range with 1 MiB to spare, and is reserved before the clock starts so that
    // this allocation is not timed.
    request.reserve(9 << 20);
    std::uint64_t bytes = 0, encoded_rows = 0;
    // Byte count of each range in the order written; the memcpy passes replay this list to copy
    // the same amounts with the same cuts.
    std::vector<std::size_t> range_sizes;
    double measure_s = 0;
    const double cpu0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t b = 0; b < batch_count; ++b) {
        const auto& batch = *batches[static_cast<std::size_t>(b % kDistinctBatches)];
        // This inner interval also lies within direct_s, which is why measure_s / direct_s can be
        // printed as the measuring share.
        const auto tm = std::chrono::steady_clock::now();
        auto measured = am::measure_direct_batch(*direct_plan->direct_encoder, batch);
        measure_s += seconds_since(tm);
        if (!measured) return std::fprintf(stderr, "%s\n", measured.error().display().c_str()), 1;
        // Ranges are planned from this batch's measured sizes, so no range spans two batches, and
        // the same measurement must go with the same batch into the append below.
        auto ranges = am::plan_row_ranges(*measured, am::kDirectRangeByteLimit);
        if (!ranges) return 1;
        for (const auto& r : *ranges) {
            // Emptied before each range so that request.size() afterwards is that range alone;
            // otherwise earlier ranges would be added to bytes again.
            request.clear();
            client::RawRowWriter writer(request);
            auto offsets = am::append_direct_rows(*direct_plan->direct_encoder, batch, *measured, r.start_row, r.row_count, writer);
            if (!offsets) return std::fprintf(stderr, "%s\n", offsets.error().display().c_str()), 1;
            bytes += request.size();
            range_sizes.push_back(request.size());
            // The number of returned offsets serves as the row count of the range.
            encoded_rows += offsets->size();
        }
    }
    const double direct_s = seconds_since(t0);
    const double direct_cpu_s = thread_cpu_seconds() - cpu0;
    // Leaves before the whole-range, memcpy and token-row sections. The per-column report above
    // still runs if its own variable is set.
    if (std::getenv("QV_BENCH_DIRECT_ONLY")) {  // for profiling the encoder alone
        std::printf("direct encode GB/s per core: %.2f\n", static_cast<double>(bytes) / direct_s / 1e9);
        std::printf("direct encode GB/s per CPU second: %.2f\n", static_cast<double>(bytes) / direct_cpu_s / 1e9);
        return 0;
    }

    // Plans without a variable-width column are encoded as whole-range payloads: all fixed-width
    // (int, bigint, float, datetime2, bit), and the same with the decimal, which needs the layout.
    const auto whole_range_rate = [&](std::vector<int> picked) -> double {
        // Selects the fields in the order picked; the batches below take the same arrays by shared
        // pointer, so no cell data is copied.
        std::vector<std::shared_ptr<arrow::Field>> fields;
        for (int c : picked) fields.push_back(schema->field(c));
        auto sub = arrow::schema(fields);
        auto t = am::plan_table_mapping(*sub, policies);
        auto plan = am::build_writer_plan(am::WriteBackend::DirectRawBulk, policies, t->mappings);
        std::vector<std::shared_ptr<arrow::RecordBatch>> subs;
        for (const auto& b : batches) {
            std::vector<std::shared_ptr<arrow::Array>> cols;
            for (int c : picked) cols.push_back(b->column(c));
            subs.push_back(arrow::RecordBatch::Make(sub, kBatchRows, cols));
        }
        std::uint64_t n = 0;
        // Planning and batch assembly are done by now, so the clock covers measuring, range
        // planning and encoding, as in the direct loop. Here each range returns its own payload
        // instead of going into the shared request buffer.
        const auto t3 = std::chrono::steady_clock::now();
        for (std::int64_t b = 0; b < batch_count; ++b) {
            const auto& batch = *subs[static_cast<std::size_t>(b % kDistinctBatches)];
            auto measured = am::measure_direct_batch(*plan->direct_encoder, batch);
            auto ranges = measured ? am::plan_row_ranges(*measured, am::kDirectRangeByteLimit) : std::unexpected(measured.error());
            // A failure yields a rate of 0, which shows up as 0.00 in the report instead of ending
            // the run.
            if (!ranges) return 0;
            for (const auto& r : *ranges) {
                auto raw = am::encode_direct_range(*plan->direct_encoder, batch, *measured, r.start_row, r.row_count);
                if (!raw) return 0;
                n += raw->payload.size();
            }
        }
        return static_cast<double>(n) / seconds_since(t3);
    };
    // Indices into the full schema. The strings, 2 and 7, are in neither list; the second list
    // adds 3, the decimal.
    const double fixed_rate = whole_range_rate({0, 1, 4, 5, 6});
    const double laid_out_rate = whole_range_rate({0, 1, 3, 4, 5, 6});

    // memcpy of the same bytes the same way: each range's byte count into the same request buffer
    // (cleared and extended as the encoder's was), from a source as large as the encoder's input
    // batches, read in turn so it is no more cache-resident than they are. Best of three passes.
    std::size_t input_bytes = 0;
    // Adds up validity, offset and value buffers. The null check matters because Arrow leaves a
    // buffer pointer empty where an array does not need it, such as the validity bitmap of a
    // column without nulls.
    for (const auto& b : batches)
        for (const auto& c : b->columns())
            for (const auto& buf : c->data()->buffers)
                if (buf) input_bytes += static_cast<std::size_t>(buf->size());
    // With no ranges, as when ROWS is 0, max_element returns end(), which must not be
    // dereferenced.
    const std::size_t largest = range_sizes.empty() ? 0 : *std::max_element(range_sizes.begin(), range_sizes.end());
    // At least twice the largest range, so any range fits after the wrap to offset 0. The fill
    // also touches the memory before timing begins.
    std::vector<std::uint8_t> src(std::max(input_bytes, 2 * largest), 0x5A);
    double memcpy_s = 0;
    for (int pass = 0; pass < 3; ++pass) {
        std::size_t from = 0;
        const auto t1 = std::chrono::steady_clock::now();
        for (const std::size_t n : range_sizes) {
            // Starts over when the next range would run past the end: with 100 bytes, from = 90
            // and n = 20, the last 10 bytes are skipped.
            if (from + n > src.size()) from = 0;
            request.clear();
            client::RawRowWriter writer(request);
            std::memcpy(writer.extend(n).data(), src.data() + from, n);
            const std::uint8_t* written = request.data();
            // Emits no instructions, but tells the compiler that memory reachable from this
            // pointer may be read, so the memcpy cannot be removed as a store nobody uses.
            asm volatile("" : : "r"(written) : "memory");
            from += n;
        }
        const double s = seconds_since(t1);
        // The first pass must be taken unconditionally, because memcpy_s starts at 0 and no
        // measured time would be below it.
        if (pass == 0 || s < memcpy_s) memcpy_s = s;
    }

    // Token rows on the first batches (1 M rows), scaled to bytes per second.
    std::uint64_t token_bytes = 0;
    std::vector<tds::MetaDataColumn> meta;
    for (const auto& m : token_plan->mappings) {
        // Column metadata as the server would describe the planned columns.
        using tds::TypeInfo;
        using tds::VarLenType;
        // Starting value only; the switch replaces it for the listed kinds, and a kind that is not
        // listed would keep this 4-byte integer.
        TypeInfo ty = TypeInfo::sized(VarLenType::Intn, 4);
        switch (m.mssql_type.kind) {
            case am::SqlTypeKind::Int: ty = TypeInfo::sized(VarLenType::Intn, 4); break;
            case am::SqlTypeKind::BigInt: ty = TypeInfo::sized(VarLenType::Intn, 8); break;
            // The length is in bytes: 20 UTF-16 units of 2 bytes each.
            case am::SqlTypeKind::NVarChar: ty = TypeInfo::sized(VarLenType::NVarchar, 40, tds::Collation{0x0409, 52}); break;
            // Precision 18 takes 9 bytes in TDS: a sign byte and an 8-byte magnitude.
            case am::SqlTypeKind::Decimal: ty = TypeInfo::precision(VarLenType::Decimaln, 9, 18, 4); break;
            case am::SqlTypeKind::Float: ty = TypeInfo::sized(VarLenType::Floatn, 8); break;
            case am::SqlTypeKind::DateTime2: ty = TypeInfo::sized(VarLenType::Datetime2, 7); break;
            case am::SqlTypeKind::Bit: ty = TypeInfo::sized(VarLenType::Bitn, 1); break;
            default: break;
        }
        meta.push_back(tds::MetaDataColumn{tds::ColumnBaseMetaData{1, ty}, m.mssql_name});
    }
    // Each distinct batch is encoded at most once: 16 for the default run, 2 for ROWS of 100000.
    // Comparing bytes per second makes the smaller amount of work comparable.
    const int token_batches = std::min<int>(kDistinctBatches, static_cast<int>(batch_count));
    std::vector<std::uint8_t> out;
    out.reserve(9 << 20);
    const auto t2 = std::chrono::steady_clock::now();
    for (int b = 0; b < token_batches; ++b) {
        // Validation is done once per batch and lies inside the timed section; the rows are then
        // built one at a time from the bound result.
        auto bound = am::validate_runtime_batch(*batches[static_cast<std::size_t>(b)], token_plan->mappings, *token_plan);
        if (!bound || !am::validate_batch_values(*bound)) return 1;
        for (std::int64_t r = 0; r < kBatchRows; ++r) {
            auto row = am::build_token_row(*bound, static_cast<std::size_t>(r));
            if (!row || !tds::encode_token_row(std::move(*row), out, meta)) return 1;
            // Checked after each row, so the buffer passes 8 MiB by no more than one row before it
            // is counted and emptied.
            if (out.size() > (8u << 20)) {
                token_bytes += out.size();
                out.clear();
            }
        }
    }
    // Counts the last rows, which did not reach the 8 MiB mark.
    token_bytes += out.size();
    const double token_s = seconds_since(t2);

    const double direct_rate = static_cast<double>(bytes) / direct_s;
    // memcpy_s is the time of one pass, which copies exactly bytes in total, so both rates share a
    // numerator.
    const double memcpy_rate = static_cast<double>(bytes) / memcpy_s;
    const double token_rate = static_cast<double>(token_bytes) / token_s;
    // Shows the rounded count: the default run reports 10,027,008 rows in 153 batches.
    std::printf("rows: %llu in %lld batches, %.1f MB of ROW tokens\n", static_cast<unsigned long long>(encoded_rows),
                static_cast<long long>(batch_count), static_cast<double>(bytes) / 1e6);
    std::printf("direct encode: %.1f M rows/s (measuring %.0f%% of the time)\n", static_cast<double>(encoded_rows) / direct_s / 1e6,
                100 * measure_s / direct_s);
    std::printf("direct encode GB/s per core: %.2f\n", direct_rate / 1e9);
    std::printf("direct encode GB/s per CPU second: %.2f\n", static_cast<double>(bytes) / direct_cpu_s / 1e9);
    std::printf("memcpy GB/s: %.2f\n", memcpy_rate / 1e9);
    std::printf("token rows GB/s: %.3f\n", token_rate / 1e9);
    std::printf("whole-range encode, fixed-width plan GB/s per core: %.2f\n", fixed_rate / 1e9);
    std::printf("whole-range encode, plan with decimal GB/s per core: %.2f\n", laid_out_rate / 1e9);
    // Below 1 means slower than plain copying: 0.50x is half the speed of memcpy.
    std::printf("direct encode / memcpy: %.2fx\n", direct_rate / memcpy_rate);
    std::printf("direct encode / token rows: %.2fx\n", direct_rate / token_rate);
    return 0;
}
