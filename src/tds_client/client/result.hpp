#pragma once
// Results of SQL batches (a stream of result metadata and rows) and of RPC calls (row counts).
#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tds_client/client/token_stream.hpp"
#include "tds_client/tds/codec/column_data/token_row.hpp"
#include "tds_client/tds/codec/type_info.hpp"

namespace quorvel::tds_client::client {

struct Column {
    std::string name;
    tds::ColumnType column_type;
};
using Columns = std::shared_ptr<const std::vector<Column>>;

std::vector<Column> columns_from_metadata(const std::vector<tds::MetaDataColumn>& metadata);
// Position of the first column whose name equals `name` byte for byte.
std::optional<std::size_t> column_index_by_name(const std::vector<Column>& columns, std::string_view name);

struct ResultMetadata {
    Columns columns;
    std::size_t result_index = 0;
};

class Row {
public:
    Row(Columns columns, tds::TokenRow values, std::size_t result_index)
        : columns_(std::move(columns)), values_(std::move(values)), result_index_(result_index) {}

    const std::vector<Column>& columns() const { return *columns_; }
    const tds::TokenRow& values() const { return values_; }
    std::size_t result_index() const { return result_index_; }
    std::size_t size() const { return values_.size(); }
    const tds::ColumnData& operator[](std::size_t i) const { return values_[i]; }

    // Value by exact column name; none for NULL.
    std::expected<std::optional<bool>, TdsError> get_bool(std::string_view name) const;
    std::expected<std::optional<std::int64_t>, TdsError> get_i64(std::string_view name) const;
    std::expected<const tds::ColumnData*, TdsError> get(std::string_view name) const;

private:
    Columns columns_;
    tds::TokenRow values_;
    std::size_t result_index_;
};

using QueryItem = std::variant<ResultMetadata, Row>;

// The reply of one SQL batch. It borrows the connection until it is dropped; an unread rest of
// the reply is drained before the next request.
class QueryStream {
public:
    explicit QueryStream(TdsConnection& connection) : tokens_(connection) {}

    // Skips what precedes the first COLMETADATA; an error met there fails the query.
    asio::awaitable<std::expected<void, TdsError>> read_ahead_to_first_result();
    // The next item; nullopt at the end (and at every later call).
    asio::awaitable<std::expected<std::optional<QueryItem>, TdsError>> next();
    // The rows of the first result set; later result sets are read and dropped.
    asio::awaitable<std::expected<std::vector<Row>, TdsError>> into_first_result();
    // The first row of the first result set, if any.
    asio::awaitable<std::expected<std::optional<Row>, TdsError>> into_row();

private:
    TokenStream tokens_;
    std::optional<tds::ReceivedToken> ahead_;
    Columns columns_;
    std::optional<std::size_t> result_index_;
    bool finished_ = false;
};

struct ExecuteResult {
    std::vector<std::uint64_t> row_counts;
    std::uint64_t total() const;
};

// Reads a reply to its end and collects the row counts of its DONE tokens.
asio::awaitable<std::expected<ExecuteResult, TdsError>> collect_execute_result(TdsConnection& connection);

}  // namespace quorvel::tds_client::client
