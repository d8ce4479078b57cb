/*
 * Turns the token stream of a server reply into column descriptions, rows and row counts. For a
 * batch, QueryStream::next is the core: it remembers the current columns and result index, stamps
 * them on each row, and is what into_first_result and into_row are built on.
 * read_ahead_to_first_result may run before it and leaves the token it stopped at in ahead_. Calls
 * made without a result stream go through collect_execute_result, which keeps only counts.
 */
#include "tds_client/client/result.hpp"

#include <limits>

namespace quorvel::tds_client::client {

// Keeps the metadata order, which lets Row::get use a column's position as the index of its value.
std::vector<Column> columns_from_metadata(const std::vector<tds::MetaDataColumn>& metadata) {
    std::vector<Column> out;
    out.reserve(metadata.size());
    for (const auto& m : metadata) out.push_back(Column{m.col_name, tds::column_type_of(m.base.ty)});
    return out;
}

// With columns id, n, id the name "id" gives 0, so the later duplicate can be reached only by
// position.
std::optional<std::size_t> column_index_by_name(const std::vector<Column>& columns, std::string_view name) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name == name) return i;
    }
    return std::nullopt;
}

// The size check covers a row with fewer values than columns. The pointer refers into this row, so
// it must not outlive it.
std::expected<const tds::ColumnData*, TdsError> Row::get(std::string_view name) const {
    auto index = column_index_by_name(*columns_, name);
    if (!index || *index >= values_.size())
        return std::unexpected(TdsError::conversion("Could not find column with index " + std::string(name)));
    return &values_[*index];
}

// An unknown column is an error, whereas an empty optional means the column exists but holds NULL.
std::expected<std::optional<bool>, TdsError> Row::get_bool(std::string_view name) const {
    auto v = get(name);
    if (!v) return std::unexpected(v.error());
    return tds::bool_from_column_data(**v);
}

std::expected<std::optional<std::int64_t>, TdsError> Row::get_i64(std::string_view name) const {
    auto v = get(name);
    if (!v) return std::unexpected(v.error());
    return tds::i64_from_column_data(**v);
}

// Call it before next(), because any rows met on the way are dropped too. Reaching the end marks
// the stream finished, so next() then returns nothing.
asio::awaitable<std::expected<void, TdsError>> QueryStream::read_ahead_to_first_result() {
    for (;;) {
        auto token = co_await tokens_.next();
        if (!token) co_return std::unexpected(token.error());
        if (!*token) {
            finished_ = true;
            co_return std::expected<void, TdsError>{};
        }
        if ((*token)->get_if<std::shared_ptr<const tds::ColMetaDataToken>>() != nullptr) {
            ahead_ = std::move(**token);
            co_return std::expected<void, TdsError>{};
        }
    }
}

asio::awaitable<std::expected<std::optional<QueryItem>, TdsError>> QueryStream::next() {
    while (!finished_) {
        std::optional<tds::ReceivedToken> token;
        if (ahead_) {
            token = std::move(ahead_);
            // A moved-from optional stays engaged, so without this reset the next call would take
            // the same token again.
            ahead_.reset();
        } else {
            auto t = co_await tokens_.next();
            if (!t) {
                finished_ = true;
                co_return std::unexpected(t.error());
            }
            token = std::move(*t);
        }
        if (!token) {
            finished_ = true;
            break;
        }
        if (auto* meta = token->get_if<std::shared_ptr<const tds::ColMetaDataToken>>()) {
            // A fresh list for each result set, so rows already handed out keep their own columns.
            columns_ = std::make_shared<const std::vector<Column>>(columns_from_metadata((*meta)->columns));
            // Counts from unset to 0, then 1, 2 and so on. It is set together with columns_, so
            // the check on columns_ below also covers reading it.
            result_index_ = result_index_ ? *result_index_ + 1 : 0;
            co_return QueryItem{ResultMetadata{columns_, *result_index_}};
        }
        if (auto* row = std::get_if<tds::TokenRow>(&token->value)) {
            if (!columns_) {
                finished_ = true;
                co_return std::unexpected(TdsError::protocol("row received before any column metadata"));
            }
            co_return QueryItem{Row(columns_, std::move(*row), *result_index_)};
        }
    }
    co_return std::nullopt;
}

// Reads on past the first result set, so an error later in the reply fails the call and discards
// the collected rows.
asio::awaitable<std::expected<std::vector<Row>, TdsError>> QueryStream::into_first_result() {
    std::vector<Row> rows;
    for (;;) {
        auto item = co_await next();
        if (!item) co_return std::unexpected(item.error());
        if (!*item) break;
        if (auto* row = std::get_if<Row>(&**item); row != nullptr && row->result_index() == 0)
            rows.push_back(std::move(*row));
    }
    co_return rows;
}

// Collects the whole first result set before taking its front row, so a large result costs memory
// for all its rows.
asio::awaitable<std::expected<std::optional<Row>, TdsError>> QueryStream::into_row() {
    auto rows = co_await into_first_result();
    if (!rows) co_return std::unexpected(rows.error());
    if (rows->empty()) co_return std::optional<Row>{};
    co_return std::optional<Row>(std::move(rows->front()));
}

std::uint64_t ExecuteResult::total() const {
    std::uint64_t sum = 0;
    // Saturates instead of wrapping: with the sum 1 below the maximum, adding 3 exceeds the
    // remaining 1 and gives the maximum.
    for (auto n : row_counts) sum = n > std::numeric_limits<std::uint64_t>::max() - sum ? UINT64_MAX : sum + n;
    return sum;
}

asio::awaitable<std::expected<ExecuteResult, TdsError>> collect_execute_result(TdsConnection& connection) {
    TokenStream tokens(connection);
    ExecuteResult result;
    for (;;) {
        auto token = co_await tokens.next();
        if (!token) co_return std::unexpected(token.error());
        if (!*token) break;
        using RT = tds::ReceivedToken;
        if (auto* d = (*token)->get_if<RT::Done>()) {
            result.row_counts.push_back(d->token.done_rows);
        } else if (auto* dip = (*token)->get_if<RT::DoneInProc>()) {
            result.row_counts.push_back(dip->token.done_rows);
        } else if (auto* dp = (*token)->get_if<RT::DoneProc>()) {
            // A DoneProc with status 0 adds no entry. A DoneInProc of 3 rows followed by such a
            // token gives {3}.
            if (dp->token.status != 0) result.row_counts.push_back(dp->token.done_rows);
        }
    }
    co_return result;
}

}  // namespace quorvel::tds_client::client
