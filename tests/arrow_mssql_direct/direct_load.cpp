// Loads batches through the direct encoder into a server's table.
// usage: direct_load PORT framed|raw BATCHES ROWS_PER_BATCH TABLE
// Row g of the stream: id = g; name = long text with non-BMP characters (null when g % 11 == 3);
// price = decimal(18,4) of unscaled (g * 12345) % 10^12 - 5 * 10^11 (null when g % 7 == 0);
// ts = 1,700,000,000 s + g * 1,000,001 us after the epoch (null when g % 13 == 0);
// blob = the byte g % 256 repeated g % 5 times (null when g % 17 == 0).
// Prints {"row_counts": [...], "ranges": N, "in_place": N}.
#include <arrow/api.h>

#include <format>
#include <iostream>
#include <string>

#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/direct/rows/append.hpp"
#include "arrow_mssql/write/writer.hpp"
#include "tds_client/client/client.hpp"

namespace am = quorvel::arrow_mssql;
namespace client = quorvel::tds_client::client;

namespace {

// The text takes different sizes in UTF-8 and UTF-16, so a length counted in the wrong unit would
// not match. Each repeat adds 9 UTF-8 bytes but 5 UTF-16 code units, because the emoji is a
// surrogate pair. For g = 41 there is one repeat: 4 + 5 + 200 = 209 code units from 213 bytes.
std::string name_of(std::int64_t g) {
    std::string s = std::format("r{}-", g);
    for (std::int64_t k = 0; k < g % 40; ++k) s += "\u03b1\u03b2\U0001F600x";
    s += std::string(200, 'y');
    return s;
}

// Values depend only on g, so the same rows come out however the stream is divided into batches.
// Row 0 is null in price, ts and blob at once, while row 5 has an empty blob that is not null,
// since 5 % 5 is 0.
std::shared_ptr<arrow::RecordBatch> make_batch(const std::shared_ptr<arrow::Schema>& schema, std::int64_t first, std::int64_t rows) {
    arrow::Int32Builder id;
    arrow::StringBuilder name;
    arrow::Decimal128Builder price(arrow::decimal128(18, 4));
    arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
    arrow::BinaryBuilder blob;
    for (std::int64_t g = first; g < first + rows; ++g) {
        (void)id.Append(static_cast<std::int32_t>(g));
        (void)(g % 11 == 3 ? name.AppendNull() : name.Append(name_of(g)));
        (void)(g % 7 == 0 ? price.AppendNull() : price.Append(arrow::Decimal128((g * 12345) % 1'000'000'000'000 - 500'000'000'000)));
        (void)(g % 13 == 0 ? ts.AppendNull() : ts.Append(1'700'000'000'000'000 + g * 1'000'001));
        (void)(g % 17 == 0 ? blob.AppendNull() : blob.Append(std::string(static_cast<std::size_t>(g % 5), static_cast<char>(g % 256))));
    }
    // Arrays are paired with fields by position, so this list has to keep the field order of the
    // schema built in run.
    return arrow::RecordBatch::Make(schema, rows, {*id.Finish(), *name.Finish(), *price.Finish(), *ts.Finish(), *blob.Finish()});
}

// Returns the process exit status: 0 once the load is finalized, 2 when the connection string
// cannot be parsed, 1 for the other failures handled here. The parameters are taken by value so
// that they live in the coroutine frame across suspensions.
asio::awaitable<int> run(std::uint16_t port, bool raw, std::int64_t batches, std::int64_t rows, std::string table) {
    auto schema = arrow::schema({arrow::field("id", arrow::int32(), false), arrow::field("name", arrow::utf8()),
                                 arrow::field("price", arrow::decimal128(18, 4)),
                                 arrow::field("ts", arrow::timestamp(arrow::TimeUnit::MICRO)), arrow::field("blob", arrow::binary())});
    am::SchemaPolicyOptions policies{am::StringPolicy::nvarchar_max(), am::BinaryPolicy::varbinary_max(),
                                     am::TimezonePolicy::DateTimeOffset, am::NanosecondPolicy::RejectNon100ns,
                                     am::UInt64Policy::Decimal20_0, am::DecimalPolicy::NormalizeNegativeScale,
                                     am::Decimal256Policy::CheckedDowncast, am::FloatPolicy::RejectNonFinite,
                                     am::Date64Policy::TimestampDateTime2};
    auto mapping = am::plan_table_mapping(*schema, policies);
    // The comma operator prints first and then yields 1 as the value of co_return; the later error
    // exits use the same form.
    if (!mapping) co_return std::cerr << mapping.error().display() << "\n", 1;
    // The raw flag picks the backend here and is passed again to bulk_insert below; the two have
    // to agree.
    auto plan = am::build_writer_plan(raw ? am::WriteBackend::DirectRawBulk : am::WriteBackend::DirectFramedBulk, policies,
                                      mapping->mappings);
    if (!plan) co_return std::cerr << plan.error().display() << "\n", 1;
    // This refers into plan, which therefore has to outlive the loop that encodes with it.
    const am::DirectEncoder& encoder = *plan->direct_encoder;

    auto config = client::config_from_ado_string(std::format("server=tcp:127.0.0.1,{};uid=sa;pwd=Passw0rd!;database=master", port));
    if (!config) co_return 2;
    auto c = co_await client::open_client(std::move(*config));
    if (!c) co_return std::cerr << c.error().display() << "\n", 1;
    // One bulk request spans the whole run: every batch appends to it, and it is finalized once
    // after the loop.
    auto request = co_await c->bulk_insert(table, raw);
    if (!request) co_return std::cerr << request.error().display() << "\n", 1;
    std::size_t ranges_sent = 0, in_place = 0;
    for (std::int64_t b = 0; b < batches; ++b) {
        auto batch = make_batch(schema, b * rows, rows);
        // Measuring comes first because both the range cutting and the encoding below work from
        // its row lengths.
        auto measured = am::measure_direct_batch(encoder, *batch);
        if (!measured) co_return std::cerr << measured.error().display() << "\n", 1;
        auto ranges = am::plan_row_ranges(*measured, am::kDirectRangeByteLimit);
        if (!ranges) co_return 1;
        for (const auto& r : *ranges) {
            std::expected<std::uint64_t, quorvel::tds::TdsError> added = 0;
            if (am::direct_plan_has_variable_width(encoder)) {
                // The callback reports an encoder failure through slot, apart from the client's
                // own result in added. Slot is examined first, so the more specific encoder error
                // is the one printed.
                std::optional<am::MssqlWriteError> slot;
                added = co_await request->append_raw_rows(
                    [&](client::RawRowWriter& w) { return am::append_direct_rows(encoder, *batch, *measured, r.start_row, r.row_count, w); },
                    slot);
                if (slot) co_return std::cerr << slot->display() << "\n", 1;
                ++in_place;
            } else {
                // Without variable-width columns the range is encoded into its own payload, which
                // is then moved into the request.
                auto payload = am::encode_direct_range(encoder, *batch, *measured, r.start_row, r.row_count);
                if (!payload) co_return std::cerr << payload.error().display() << "\n", 1;
                added = co_await request->append_raw_rows(std::move(*payload));
            }
            if (!added) co_return std::cerr << added.error().display() << "\n", 1;
            ++ranges_sent;
        }
    }
    // Finalizing consumes the request, hence the move; nothing may be appended afterwards.
    auto done = co_await std::move(*request).finalize();
    if (!done) co_return std::cerr << done.error().display() << "\n", 1;
    std::string counts;
    // The separator goes in only once counts has text, so two entries of 10 and 20 print as "10,
    // 20" and an empty list prints nothing between the brackets.
    for (auto n : done->row_counts) counts += (counts.empty() ? "" : ", ") + std::to_string(n);
    std::cout << std::format("{{\"row_counts\": [{}], \"ranges\": {}, \"in_place\": {}}}", counts, ranges_sent, in_place) << std::endl;
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) return std::cerr << "usage: direct_load PORT framed|raw BATCHES ROWS_PER_BATCH TABLE\n", 2;
    // The status starts as 1, so success is reported only if the completion handler stores run's
    // result.
    asio::io_context io;
    int status = 1;
    // Only the exact word "raw" selects the raw backend; any other second argument means framed.
    asio::co_spawn(io, run(static_cast<std::uint16_t>(std::stoi(argv[1])), std::string(argv[2]) == "raw", std::stoll(argv[3]),
                           std::stoll(argv[4]), argv[5]),
                   [&](std::exception_ptr e, int rc) {
                       // An exception escaping run is rethrown inside io.run() and leaves main,
                       // rather than becoming an exit status.
                       if (e) std::rethrow_exception(e);
                       status = rc;
                   });
    io.run();
    return status;
}
