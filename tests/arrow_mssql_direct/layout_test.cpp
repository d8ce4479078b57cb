// Row layouts of measured ranges, the payload they allocate, and the choice between the fixed-width
// encoder and filling the laid-out cells.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <limits>

#include "arrow_mssql/write/direct/binding.hpp"
#include "arrow_mssql/write/direct/layout.hpp"
#include "arrow_mssql/write/direct/measure.hpp"
#include "arrow_mssql/write/direct/rows/encode.hpp"
#include "arrow_mssql/write/direct/rows/range.hpp"
#include "columns.hpp"
#include "oracle.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

using K = BoundKind;
namespace client = tds_client::client;

using testing::column;
using testing::json;

// Cuts each column to rows start .. start + count - 1 and keeps its spec. Arrow's Slice shares the
// buffers and only moves the array's offset, so whatever reads the result has to honour that
// offset. The fixed-width encoder and fill_direct_cells take such cut columns, while the
// measurement, build_row_layout and append_range work from the whole batch and a start row.
std::vector<BoundColumn> sliced(std::span<const BoundColumn> columns, std::size_t start, std::size_t count) {
    std::vector<BoundColumn> out;
    for (const auto& c : columns)
        out.push_back(BoundColumn{c.spec, c.array->Slice(static_cast<std::int64_t>(start), static_cast<std::int64_t>(count))});
    return out;
}

// Cells of 2 bytes (smallint, not null) and 4 bytes (int, not null) in every row of a 6-row batch.
std::vector<BoundColumn> two_and_four() {
    std::vector<BoundColumn> cols;
    cols.push_back(column(K::Int16, json(arrow::int16(), "[1, 2, 3, 4, 5, 6]"), false));
    cols.push_back(column(K::Int32, json(arrow::int32(), "[1, 2, 3, 4, 5, 6]"), false));
    return cols;
}

TEST(RowLayout, RangeFromRowFourOfTwoByTwoCells) {
    const auto cols = two_and_four();
    auto m = measure_bound_columns(cols, 6);
    ASSERT_TRUE(m.has_value());
    // Rows 4 and 5 are the last two of the batch. Each takes 7 bytes, the ROW token plus 2 plus 4,
    // and the offsets are counted from the start of the range: 0 and 7, not 28 and 35.
    auto layout = build_row_layout(*m, 4, 2);
    ASSERT_TRUE(layout.has_value()) << layout.error().message;
    EXPECT_EQ(layout->row_offsets, (std::vector<std::size_t>{0, 7}));
    EXPECT_EQ(std::vector<std::size_t>(layout->row_lengths.begin(), layout->row_lengths.end()), (std::vector<std::size_t>{7, 7}));
    EXPECT_EQ(layout->payload_length, 14u);
    // Each position reads as row in the range, column, payload offset, length. The first cell sits
    // at 1 because the row's token takes byte 0; in the second row the same cell is at 7 + 1 = 8.
    const std::vector<CellPosition> cells{{0, 0, 1, 2}, {0, 1, 3, 4}, {1, 0, 8, 2}, {1, 1, 10, 4}};
    EXPECT_EQ(cell_positions(*layout), cells);
    EXPECT_EQ(cell_count(*layout), 4u);
    for (std::size_t n = 0; n < cells.size(); ++n) EXPECT_EQ(cell_position(*layout, n), cells[n]) << n;
    // Cells are numbered row by row, so 2 rows of 2 cells end at index 3, and index 4 yields no
    // position instead of an error.
    EXPECT_FALSE(cell_position(*layout, 4).has_value());
    // Allocation writes the 0xD1 ROW token at each row offset and leaves the cell bytes zero, to
    // be filled later.
    std::vector<std::uint8_t> payload(14, 0);
    payload[0] = payload[7] = 0xD1;
    EXPECT_EQ(allocate_row_payload(*layout), payload);

    // A batch made by hand with row lengths only is enough here, since the range 8..12 is refused
    // against the row count of 10.
    MeasuredBatch ten;
    ten.row_count = 10;
    ten.row_lengths.assign(10, 1);
    ten.payload_length = 10;
    auto outside = build_row_layout(ten, 8, 4);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().message, "direct measured row range 8..12 is outside measured row count 10");
}

// Cells of varying length (null ints, strings of their own lengths): each position follows the
// previous cell's length, counted independently here from the documented cell sizes.
TEST(RowLayout, CellsFollowTheMeasuredLengths) {
    std::vector<BoundColumn> cols;
    cols.push_back(column(K::Int32, json(arrow::int32(), "[1, null, 3, null]")));
    auto s = column(K::Utf8, json(arrow::utf8(), "[\"ab\", null, \"\", \"xyz\"]"));
    // The length counts characters, and each takes two bytes on the wire, so "xyz" below needs 6
    // bytes after its 2-byte length.
    s.spec.length = 10;
    cols.push_back(s);
    auto m = measure_bound_columns(cols, 4);
    ASSERT_TRUE(m.has_value());
    // The layout skips row 0, so its offsets start again at 0. With the token, the three rows take
    // 4, 8 and 10 bytes, which gives offsets 0, 4 and 12 and a payload of 22.
    auto layout = build_row_layout(*m, 1, 3);
    ASSERT_TRUE(layout.has_value());
    // rows 1..3: int null (1) + string null (2); int 3 (5) + "" (2); int null (1) + "xyz" (2 + 6).
    const std::vector<CellPosition> cells{{0, 0, 1, 1}, {0, 1, 2, 2}, {1, 0, 5, 5}, {1, 1, 10, 2}, {2, 0, 13, 1}, {2, 1, 14, 8}};
    EXPECT_EQ(cell_positions(*layout), cells);
    EXPECT_EQ(layout->row_offsets, (std::vector<std::size_t>{0, 4, 12}));
    EXPECT_EQ(layout->payload_length, 22u);
    // The row here is a row of the whole batch, not of the range above: batch row 3 is the range's
    // row 2, whose string cell is the last one listed.
    EXPECT_EQ(measured_cell_length(*m, 3, 1), 8u);
    // A single row is reported as the one-row range 4..5, in the same wording as a range that runs
    // past the end.
    EXPECT_EQ(measured_cell_length(*m, 4, 0).error().message, "direct measured row range 4..5 is outside measured row count 4");
    EXPECT_EQ(measured_cell_length(*m, 0, 2).error().message, "direct measured column index 2 is outside measured column count 2");
}

TEST(RowLayout, VerificationNamesTheFirstInconsistency) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::vector<std::size_t> offsets, lengths;
        std::size_t payload;
        const char* message;
    };
    // Each case is consistent up to the fault it names, so the expected message shows which check
    // fired. In the second case, offset 1 plus length 3 does end at the payload length 4, and only
    // the nonzero start is wrong. The overflow case uses 2^64 - 2 as an offset, so its text holds
    // for a 64-bit size_t.
    const std::vector<Case> cases{
        {{0, 5}, {5}, 5, "row layout has 2 row-token offset(s) but 1 row length(s)"},
        {{1}, {3}, 4, "first row token offset must be 0, got 1"},
        {{0, kMax - 1}, {kMax - 1, 5}, kMax, "row 1 offset 18446744073709551614 plus length 5 overflows usize"},
        {{0}, {5}, 4, "row 0 ends at 5, outside payload length 4"},
        {{0, 4}, {3, 3}, 7, "row 0 ends at 3, but next row token offset is 4"},
        {{0}, {3}, 4, "last row ends at 3, but payload length is 4"},
        {{}, {}, 3, "empty row layout cannot describe non-empty payload length 3"},
    };
    for (const auto& c : cases) {
        RowLayout layout;
        layout.row_offsets = c.offsets;
        layout.row_lengths = c.lengths;
        layout.payload_length = c.payload;
        auto ok = verify_row_layout(layout);
        ASSERT_FALSE(ok.has_value()) << c.message;
        EXPECT_EQ(ok.error().message, c.message);
    }
    // The accepted shape: the first row starts at 0, each row ends where the next begins (0 + 3 =
    // 3), and the last ends at the payload length (3 + 4 = 7).
    RowLayout fine;
    const std::vector<std::size_t> lengths{3, 4};
    fine.row_offsets = {0, 3};
    fine.row_lengths = lengths;
    fine.payload_length = 7;
    EXPECT_TRUE(verify_row_layout(fine).has_value());
}

// The rows of a range encoded by the route its plan takes, against the token-row reference and the
// in-place writer.
struct Routed {
    // True when the fixed-width encoder produced the payload, false when it declined and the
    // laid-out cells were filled instead.
    bool fixed_width = false;
    std::vector<std::uint8_t> payload;
    std::vector<std::size_t> offsets;
};

// Encodes one range by up to three independent ways and expects identical bytes from them. The
// checks are EXPECT because gtest's ASSERT macros return without a value and so cannot be used in
// a function that returns one.
Routed encode_routed(std::span<const BoundColumn> cols, std::size_t rows, std::size_t start, std::size_t count) {
    auto m = measure_bound_columns(cols, rows);
    EXPECT_TRUE(m.has_value()) << m.error().message;
    const auto range = sliced(cols, start, count);
    auto layout = build_row_layout(*m, start, count);
    EXPECT_TRUE(layout.has_value());
    Routed out;
    // The result has three outcomes: an error, an empty optional when the columns are not all of a
    // kind this encoder handles, or the finished payload with its row offsets.
    auto fixed = encode_fixed_width_rows(range, count, *layout);
    EXPECT_TRUE(fixed.has_value()) << fixed.error().message;
    if (*fixed) {
        out.fixed_width = true;
        out.payload = std::move((*fixed)->payload);
        out.offsets = std::move((*fixed)->row_offsets);
    } else {
        // The tokens are already in place after the allocation, so filling has to write the cells
        // only.
        out.payload = allocate_row_payload(*layout);
        auto filled = fill_direct_cells(range, *layout, out.payload);
        EXPECT_TRUE(filled.has_value()) << filled.error().message;
        out.offsets = layout->row_offsets;
    }
    // The in-place writer gets the uncut columns and the start row, so a mistake in applying
    // either the slice offset or the start shows up as a difference in bytes or offsets.
    client::RawRowBuffer buffer;
    client::RawRowWriter writer(buffer);
    auto appended = append_range(cols, *m, start, count, writer);
    EXPECT_TRUE(appended.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.bytes().begin(), buffer.bytes().end()), out.payload);
    EXPECT_EQ(std::vector<std::size_t>(appended->begin(), appended->end()), out.offsets);
    auto expected = testing::oracle_rows(cols, start, count);
    EXPECT_TRUE(expected.has_value());
    EXPECT_EQ(out.payload, *expected);
    return out;
}

TEST(RangeRoute, FixedWidthPlansSkipTheLayoutFilling) {
    const std::size_t rows = 600;  // more than one block of rows
    arrow::Int32Builder ints;
    arrow::TimestampBuilder stamps(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
    arrow::FixedSizeBinaryBuilder bins(arrow::fixed_size_binary(16));
    arrow::Decimal128Builder decs(arrow::decimal128(18, 4));
    const std::string sixteen(16, 'q');
    for (std::size_t r = 0; r < rows; ++r) {
        const bool null = r % 7 == 3;
        ASSERT_TRUE((null ? ints.AppendNull() : ints.Append(static_cast<std::int32_t>(r * 1000))).ok());
        // Each step is one day plus 123 microseconds, so both the date and the time of day change
        // from row to row.
        ASSERT_TRUE((null ? stamps.AppendNull() : stamps.Append(static_cast<std::int64_t>(r) * 86'400'000'123)).ok());
        ASSERT_TRUE((r % 5 == 1 ? bins.AppendNull() : bins.Append(sixteen)).ok());
        // The first nine values are negative (row 8 gives 98760 - 99999 = -1239) and the later
        // ones positive, so both signs are covered.
        ASSERT_TRUE((r % 4 == 2 ? decs.AppendNull() : decs.Append(arrow::Decimal128(static_cast<std::int64_t>(r) * 12345 - 99999))).ok());
    }
    std::vector<BoundColumn> fixed;
    fixed.push_back(column(K::Int32, *ints.Finish()));
    fixed.push_back(column(K::TimestampMicrosecond, *stamps.Finish()));
    auto bin = column(K::FixedSizeBinary, *bins.Finish());
    // The spec has to state the array's own width, as the reference refuses a fixed-size value of
    // another length.
    bin.spec.length = 16;
    fixed.push_back(bin);
    // Null cells do not take these columns off the fixed-width route, although a null int is
    // shorter than a set one. Starting at row 5 also puts the validity bits of the slice off a
    // byte boundary.
    EXPECT_TRUE(encode_routed(fixed, rows, 5, 590).fixed_width);

    // int and decimal: the decimal's cell length depends on its value, so the layout is filled.
    std::vector<BoundColumn> with_decimal{fixed[0]};
    auto dec = column(K::Decimal128, *decs.Finish());
    dec.spec.precision = 18;
    dec.spec.arrow_scale = 4;
    with_decimal.push_back(dec);
    EXPECT_FALSE(encode_routed(with_decimal, rows, 3, 597).fixed_width);
}

TEST(RangeRoute, FixedWidthEncoderRefusesWhatItDoesNotEncode) {
    const auto ints = column(K::Int32, json(arrow::int32(), "[1, 2]"));
    auto dec = column(K::Decimal128, json(arrow::decimal128(10, 0), "[\"1\", \"2\"]"));
    dec.spec.precision = 10;
    const auto text = column(K::Utf8, json(arrow::utf8(), "[\"a\", \"b\"]"));
    const auto bin = column(K::Binary, json(arrow::binary(), "[\"a\", \"b\"]"));
    const auto big = column(K::UInt64Decimal20_0, json(arrow::uint64(), "[1, 2]"));
    for (const BoundColumn* other : std::initializer_list<const BoundColumn*>{&dec, &text, &bin, &big}) {
        // The int column alone could be encoded, so the refusal comes from its neighbour: one
        // unsupported column turns down the whole payload.
        const std::vector<FixedWidthColumn> columns{{&ints}, {other}};
        // Rows of 10 bytes match the text pair (1 + 5 + 4) but not the binary pair (1 + 5 + 3).
        // Both give the same empty optional, which the caller reads as a cue to take the other
        // route and not as a failure.
        auto r = encode_fixed_width_payload(columns, FixedWidthRowPlan{{0, 10}, 20});
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
    }
    // A layout of another row count or plan.
    const std::vector<BoundColumn> one{ints};
    // The layout describes two rows of one column; the calls below pair it first with one row,
    // then with two columns, where 2 rows times 2 columns need 4 positions.
    auto m = measure_bound_columns(one, 2);
    auto layout = build_row_layout(*m, 0, 2);
    EXPECT_EQ(encode_fixed_width_rows(sliced(one, 0, 1), 1, *layout).error().message,
              "fixed-width row layout has 2 row(s) but bound batch has 1 row(s)");
    const std::vector<BoundColumn> two{ints, ints};
    EXPECT_EQ(encode_fixed_width_rows(two, 2, *layout).error().message, "fixed-width row layout has 2 cell position(s), expected 4");
}

// A bad value in a later block of the first column and another in row 0 of the second: the first
// column's failure is the one reported, with its row in the range.
TEST(RangeRoute, FixedWidthFailuresAreReportedInColumnOrder) {
    const std::size_t rows = 400;
    arrow::DoubleBuilder doubles;
    arrow::UInt64Builder big;
    for (std::size_t r = 0; r < rows; ++r) {
        ASSERT_TRUE(doubles.Append(r == 300 ? std::numeric_limits<double>::quiet_NaN() : 1.5).ok());
        // UInt64 is sent as a signed 8-byte integer, so the largest unsigned value is out of range
        // and row 0 of this column must fail too.
        ASSERT_TRUE(big.Append(r == 0 ? std::numeric_limits<std::uint64_t>::max() : 7).ok());
    }
    const auto first = column(K::Float64, *doubles.Finish());
    const auto second = column(K::UInt64, *big.Finish());
    FixedWidthRowPlan plan;
    for (std::size_t r = 0; r < rows; ++r) plan.row_offsets.push_back(r * 19);  // 0xD1 and two 9-byte cells
    plan.payload_length = rows * 19;
    const std::vector<FixedWidthColumn> columns{{&first}, {&second}};
    // An encoder that went block by block across the columns would meet the second column's row 0
    // first, so a result that names row 300 proves the column order.
    auto r = encode_fixed_width_payload(columns, plan);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, DirectCode::NonFiniteFloat);
    EXPECT_EQ(r.error().message, "non-finite floating point value NaN is not supported");
    EXPECT_EQ(r.error().row, 300u);
}

}  // namespace
}  // namespace quorvel::arrow_mssql::direct

namespace quorvel::arrow_mssql::direct {
namespace {

// A batch's row-length table is a block of the pool: the next batch's table is the block the last
// one gave back, not fresh pages.
TEST(MeasurementTable, TheNextBatchReusesTheBlockOfTheLast) {
    arrow::Int32Builder values;
    for (std::int32_t i = 0; i < 65536; ++i) ASSERT_TRUE(values.Append(i).ok());
    std::vector<BoundColumn> cols;
    cols.push_back(column(K::Int32, values.Finish().ValueOrDie(), false));
    // Kept beyond the scope below only to compare addresses; the block it points to is given back
    // when that scope ends.
    const std::size_t* first = nullptr;
    {
        auto m = measure_bound_columns(cols, 65536);
        ASSERT_TRUE(m.has_value());
        first = m->row_lengths.data();
        // The pool may hand out a larger block than asked for, so the check is a lower bound:
        // 65536 lengths of 8 bytes are 524288 bytes.
        EXPECT_GE(support::pooled_block_size(reinterpret_cast<const std::uint8_t*>(first)), 65536 * sizeof(std::size_t));
    }
    // This has to come after the first measurement is destroyed, because two live tables could not
    // share a block.
    auto again = measure_bound_columns(cols, 65536);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->row_lengths.data(), first);
    EXPECT_EQ(again->row_lengths[65535], 5u);  // the ROW token and a 4-byte int cell
}

}  // namespace
}  // namespace quorvel::arrow_mssql::direct
