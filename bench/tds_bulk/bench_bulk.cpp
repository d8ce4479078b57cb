// Bulk-load throughput of the client: N rows of 8 mixed columns into a server's table.
// usage: bench_tds_bulk PORT ROWS token|framed_raw|direct_raw|direct_encoded [PACKET_SIZE]
// direct_encoded: the same rows as Arrow batches (built before the clock starts, as a query engine
// would hand them over), measured, cut into ranges and encoded in place by the direct encoder.
// Prints the elapsed seconds of connect + load + finalize, and the server's row count.
#include <chrono>
#include <cstdio>
#include <format>
#include <iostream>
#include <string>

#include <arrow/api.h>

#include "../common/bench_rows.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/direct/rows/append.hpp"
#include "arrow_mssql/write/writer.hpp"
#include "tds_client/client/bulk.hpp"
#include "tds_client/client/client.hpp"
#include "tds_client/tds/codec/bulk_load.hpp"

namespace client = quorvel::tds_client::client;
namespace tds = quorvel::tds;

namespace {

// Row i, the same values the peers load: id int, big bigint, name nvarchar(20), price decimal(18,4),
// ratio float, ts datetime2(7), flag bit, code varchar(10).
tds::TokenRow make_row(std::uint64_t i) {
    // Values are pushed in the order listed above. Encoding works from this row and a separate
    // column list, so a changed order here would put values under the wrong columns.
    auto row = tds::TokenRow::with_capacity(8);
    row.push(tds::ColumnData::i32(static_cast<std::int32_t>(i)));
    row.push(tds::ColumnData::i64(static_cast<std::int64_t>(i * 7)));
    row.push(tds::ColumnData::string(std::format("name{}", i % 1000)));
    // The integer is the unscaled value, so with scale 4 row 1234567 keeps 234567 and stands for
    // 23.4567.
    row.push(tds::ColumnData::numeric(tds::Numeric::new_with_scale(static_cast<tds::int128>(i % 1000000), 4)));
    row.push(tds::ColumnData::f64(static_cast<double>(i) * 0.5));
    // One row per second of the day, rolling into the next date. Row 90000 gives 3600 seconds and
    // day 738886, which is 2024-01-02 01:00:00. The time is stored in 100 ns steps, hence the
    // factor of 10,000,000 that goes with scale 7.
    const std::uint64_t seconds = i % 86400;
    const std::uint32_t days = 738885 + static_cast<std::uint32_t>(i / 86400);  // 2024-01-01 onward
    row.push(tds::ColumnData::datetime2(tds::DateTime2{tds::Date{days}, tds::Time{seconds * 10'000'000, 7}}));
    row.push(tds::ColumnData::bit(i % 2 == 1));
    row.push(tds::ColumnData::string(std::format("c{}", i % 100)));
    return row;
}

namespace am = quorvel::arrow_mssql;

// Runs one load and returns the process exit code: 2 when the mapping, plan or connection string
// is rejected, 1 when a later step fails, 0 on success. The mode is taken by value so the
// coroutine owns it across suspensions. A mode that matches none of the tested names runs the
// finished-payload loop at the end.
asio::awaitable<int> run(std::uint16_t port, std::uint64_t rows, std::string mode, std::uint32_t packet_size) {
    auto schema = quorvel::bench::bench_schema();
    const am::SchemaPolicyOptions policies{am::StringPolicy::nvarchar(20), am::BinaryPolicy::varbinary_max(),
                                           am::TimezonePolicy::DateTimeOffset, am::NanosecondPolicy::RejectNon100ns,
                                           am::UInt64Policy::Decimal20_0, am::DecimalPolicy::NormalizeNegativeScale,
                                           am::Decimal256Policy::CheckedDowncast, am::FloatPolicy::RejectNonFinite,
                                           am::Date64Policy::TimestampDateTime2};
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    std::shared_ptr<am::DirectEncoder> encoder;
    // Only this mode fills the batches and the encoder. In the others both stay empty and are not
    // touched.
    if (mode == "direct_encoded") {
        auto mapping = am::plan_table_mapping(*schema, policies);
        if (!mapping) co_return 2;
        auto plan = am::build_writer_plan(am::WriteBackend::DirectRawBulk, policies, mapping->mappings);
        if (!plan) co_return 2;
        encoder = plan->direct_encoder;
        // The last batch takes the remainder, so 100000 rows become batches of 65536 and 34464,
        // and 0 rows give no batch.
        for (std::uint64_t first = 0; first < rows; first += 65536) batches.push_back(quorvel::bench::make_bench_batch(first, std::min<std::uint64_t>(65536, rows - first)));
    }
    // The other modes call make_row inside the timed part, so their figures include building the
    // rows while direct_encoded's do not.
    const auto start = std::chrono::steady_clock::now();
    auto config = client::config_from_ado_string(
        std::format("server=tcp:127.0.0.1,{};uid=sa;pwd=Passw0rd!;database=master;packet size={}", port, packet_size));
    if (!config) co_return 2;
    auto c = co_await client::open_client(std::move(*config));
    if (!c) {
        std::cerr << c.error().display() << "\n";
        co_return 1;
    }
    // The flag is the only difference between framed_raw and direct_raw, which share the last loop
    // below. Token mode also passes false.
    auto request = co_await c->bulk_insert("bench", mode == "direct_raw" || mode == "direct_encoded");
    if (!request) {
        std::cerr << request.error().display() << "\n";
        co_return 1;
    }
    // This refers to data reached through the request, so it must not be used once finalize has
    // consumed the request.
    const auto& columns = request->columns();
    if (mode == "token") {
        for (std::uint64_t i = 0; i < rows; ++i) {
            if (auto r = co_await request->send_row(make_row(i)); !r) {
                std::cerr << r.error().display() << "\n";
                co_return 1;
            }
        }
    } else if (mode == "direct_encoded") {
        for (const auto& batch : batches) {
            // Measuring has to come first, because both the range planning and the append take its
            // result.
            auto measured = am::measure_direct_batch(*encoder, *batch);
            if (!measured) co_return std::cerr << measured.error().display() << "\n", 1;
            auto ranges = am::plan_row_ranges(*measured, am::kDirectRangeByteLimit);
            if (!ranges) co_return 1;
            for (const auto& r : *ranges) {
                // The slot carries an encoder error out of the append separately from the client's
                // own error. It is tested first, so when both are set the encoder's message is the
                // one printed.
                std::optional<am::MssqlWriteError> slot;
                auto added = co_await request->append_raw_rows(
                    [&](client::RawRowWriter& w) { return am::append_direct_rows(*encoder, *batch, *measured, r.start_row, r.row_count, w); },
                    slot);
                if (slot) co_return std::cerr << slot->display() << "\n", 1;
                if (!added) co_return std::cerr << added.error().display() << "\n", 1;
            }
        }
    } else {
        // Ranges of about 8 MiB of encoded rows, handed over as finished payloads.
        client::RawBulkRows raw;
        for (std::uint64_t i = 0; i < rows; ++i) {
            // The offset is taken before the row is encoded, so each entry marks where its row
            // begins. The first entry of every payload is 0.
            raw.row_offsets.push_back(raw.payload.size());
            if (auto e = tds::encode_token_row(make_row(i), raw.payload, columns); !e) co_return 1;
            // The size is tested after a whole row is added, so a payload can pass 8 MiB by part
            // of a row but never splits one. The second condition sends the shorter remainder with
            // the last row.
            if (raw.payload.size() >= (8u << 20) || i + 1 == rows) {
                if (auto r = co_await request->append_raw_rows(std::move(raw)); !r) {
                    std::cerr << r.error().display() << "\n";
                    co_return 1;
                }
                // The payload was moved away above. Assigning a fresh value guarantees empty
                // buffers, so the offsets of the next range start at 0 again.
                raw = {};
            }
        }
    }
    // Finalizing consumes the request and comes before the clock is read, so the cost of
    // completing the load is part of the result.
    auto done = co_await std::move(*request).finalize();
    if (!done) {
        std::cerr << done.error().display() << "\n";
        co_return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The row figure comes from the finalize result and not from the argument, so a load that fell
    // short shows up in the output.
    std::cout << std::format("{{\"seconds\": {}, \"rows\": {}}}", seconds, done->total()) << std::endl;
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: bench_tds_bulk PORT ROWS token|framed_raw|direct_raw|direct_encoded [PACKET_SIZE]\n";
        return 2;
    }
    asio::io_context io;
    // Stays 1 unless the coroutine finishes and hands over its own code.
    int status = 1;
    // The completion handler rethrows an exception from the coroutine, which then leaves through
    // io.run(). Without a fourth argument the packet size is 32767.
    asio::co_spawn(io, run(static_cast<std::uint16_t>(std::stoi(argv[1])), std::stoull(argv[2]), argv[3],
                           argc > 4 ? static_cast<std::uint32_t>(std::stoul(argv[4])) : 32767),
                   [&](std::exception_ptr e, int rc) {
                       if (e) std::rethrow_exception(e);
                       status = rc;
                   });
    io.run();
    return status;
}
