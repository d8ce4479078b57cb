// Test driver: runs one JSON script of client operations against a server and prints a JSON
// report, so that the Python end-to-end tests can drive the client against the test server.
//
// stdin:  {"conn": "...", "telemetry": bool, "steps": [{"op": "query"|"execute"|"bulk", ...}]}
// stdout: {"connect": {...}, "steps": [...], "events": [...]}
#include <nlohmann/json.hpp>

#include <charconv>
#include <iostream>
#include <mutex>

#include "observability/log.hpp"
#include "tds_client/client/bulk.hpp"
#include "tds_client/client/client.hpp"
#include "tds_client/tds/codec/bulk_load.hpp"

namespace client = quorvel::tds_client::client;
namespace tds = quorvel::tds;
namespace obs = quorvel::observability;
using nlohmann::json;

namespace {

// Collects telemetry events as JSON until the report is written. The mutex guards events_, so
// events may arrive from several threads.
class Recorder final : public obs::Subscriber {
public:
    void on_event(const obs::Event& event) override {
        json e;
        e["target"] = event.target;
        e["level"] = obs::level_name(event.level);
        // An event outside a span gets a JSON null, so the key is present in each record.
        e["span"] = event.scope ? json(event.scope.name()) : json();
        json fields = json::array();
        // Each field becomes a [name, text] pair in an array; an object would lose the order and
        // any repeated name.
        for (const auto& f : event.fields) fields.push_back({f.name, f.value.to_text()});
        e["fields"] = fields;
        // The lock is taken only for the append, since the record is built from local data.
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    // Returns a copy made under the lock, so the caller can use it while further events come in.
    json events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    // Starts as an array so that a run without events reports [] and not null.
    json events_ = json::array();
};

// Turns an error into the report's form. io_kind and number are added only for the kinds they
// belong to, so a test can tell from the keys which kind it got.
json error_json(const tds::TdsError& e) {
    json j = {{"category", e.category()}, {"display", e.display()}};
    if (e.kind() == tds::TdsError::Kind::Io) j["io_kind"] = tds::io_kind_name(e.io_kind());
    if (e.kind() == tds::TdsError::Kind::Server) j["number"] = e.token().code;
    return j;
}

// Writes two lower-case digits per byte, high half first, so 0xAB becomes "ab".
std::string hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::vector<std::uint8_t> unhex(const std::string& s) {
    std::vector<std::uint8_t> out;
    // The condition i + 1 < size skips a lone last digit: "abc" gives the single byte 0xAB.
    // std::stoi throws if a pair does not start with a hex digit.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Converts a result cell for the report. The null test has to come first because the cases below
// dereference what get returns.
json value_json(const tds::ColumnData& v) {
    if (v.is_null()) return nullptr;
    using K = tds::ColumnKind;
    switch (v.kind()) {
        case K::U8: return *v.get<K::U8>();
        case K::I16: return *v.get<K::I16>();
        case K::I32: return *v.get<K::I32>();
        case K::I64: return *v.get<K::I64>();
        case K::F32: return *v.get<K::F32>();
        case K::F64: return *v.get<K::F64>();
        case K::Bit: return *v.get<K::Bit>();
        case K::String: return *v.get<K::String>();
        // Binary data goes out as hex because a JSON string has to be valid text.
        case K::Binary: return hex(*v.get<K::Binary>());
        case K::Guid: return hex(*v.get<K::Guid>());
        // Sent as text so that digits a double cannot hold are kept.
        case K::Numeric: return v.get<K::Numeric>()->to_string();
        // Kinds without a case of their own are reported through their debug text, so tests that
        // compare them depend on that format.
        default: return v.debug();
    }
}

// Turns decimal text into the integer that a numeric of this scale stores. "-1.5" at scale 3
// collects the digits 15 with one fraction digit, pads two zeros to 1500 and returns -1500. The
// text must not have more fraction digits than scale, since the loop only pads.
tds::int128 parse_unscaled(const std::string& text, std::uint8_t scale) {
    bool neg = !text.empty() && text[0] == '-';
    std::string digits;
    std::size_t frac = 0;
    bool after_dot = false;
    for (char c : text.substr(neg ? 1 : 0)) {
        if (c == '.') {
            after_dot = true;
            continue;
        }
        digits += c;
        if (after_dot) ++frac;
    }
    while (frac < scale) {
        digits += '0';
        ++frac;
    }
    tds::int128 v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return neg ? -v : v;
}

// Drops the dashes and takes the bytes in the order they are written, without swapping any group.
// Short input leaves the rest zero and bytes past 16 are ignored.
tds::Guid parse_guid(const std::string& s) {
    std::string plain;
    for (char c : s)
        if (c != '-') plain += c;
    auto b = unhex(plain);
    tds::Guid g{};
    std::copy_n(b.begin(), std::min<std::size_t>(16, b.size()), g.begin());
    return g;
}

// A JSON value to the ColumnData that a column of `ty` takes.
tds::ColumnData to_column_data(const json& v, const tds::TypeInfo& ty) {
    using T = tds::ColumnType;
    const T t = tds::column_type_of(ty);
    // Each branch below turns a null into an empty optional of the column's own kind, so the value
    // sent is a typed null.
    const bool null = v.is_null();
    // The scale sits in different places: decimal types carry it beside their precision, while the
    // sized time types keep it in the length field. It is 0 where neither applies.
    auto scale = [&]() -> std::uint8_t {
        if (auto* p = ty.as_precision()) return p->scale;
        if (auto* s = ty.as_sized()) return static_cast<std::uint8_t>(s->ctx.len);
        return 0;
    };
    switch (t) {
        case T::Int1: return tds::ColumnData::u8(null ? std::nullopt : std::optional<std::uint8_t>(v.get<int>()));
        case T::Int2: return tds::ColumnData::i16(null ? std::nullopt : std::optional<std::int16_t>(v.get<int>()));
        case T::Int4: return tds::ColumnData::i32(null ? std::nullopt : std::optional<std::int32_t>(v.get<int>()));
        case T::Int8: return tds::ColumnData::i64(null ? std::nullopt : std::optional<std::int64_t>(v.get<std::int64_t>()));
        case T::Bit:
        case T::Bitn: return tds::ColumnData::bit(null ? std::nullopt : std::optional<bool>(v.get<bool>()));
        case T::Float4: return tds::ColumnData::f32(null ? std::nullopt : std::optional<float>(v.get<float>()));
        case T::Float8: return tds::ColumnData::f64(null ? std::nullopt : std::optional<double>(v.get<double>()));
        case T::Decimaln:
        case T::Numericn:
            // Decimals arrive as JSON strings, because a JSON number would pass through a double
            // and could lose digits.
            return tds::ColumnData::numeric(
                null ? std::nullopt
                     : std::optional(tds::Numeric::new_with_scale(parse_unscaled(v.get<std::string>(), scale()), scale())));
        case T::BigVarChar:
        case T::BigChar:
        case T::NVarchar:
        case T::NChar: return tds::ColumnData::string(null ? std::nullopt : std::optional(v.get<std::string>()));
        case T::BigVarBin:
        case T::BigBinary: return tds::ColumnData::binary(null ? std::nullopt : std::optional(unhex(v.get<std::string>())));
        case T::Guid: return tds::ColumnData::guid(null ? std::nullopt : std::optional(parse_guid(v.get<std::string>())));
        // Date and time values are given in raw units (days, inc, min, frac), so a test sets the
        // exact stored value with no calendar conversion in between.
        case T::Daten:
            return tds::ColumnData::date(null ? std::nullopt : std::optional(tds::Date{v["days"].get<std::uint32_t>()}));
        case T::Timen:
            return tds::ColumnData::time(null ? std::nullopt
                                              : std::optional(tds::Time{v["inc"].get<std::uint64_t>(), scale()}));
        case T::Datetime2:
            return tds::ColumnData::datetime2(
                null ? std::nullopt
                     : std::optional(tds::DateTime2{tds::Date{v["days"].get<std::uint32_t>()},
                                                    tds::Time{v["inc"].get<std::uint64_t>(), scale()}}));
        case T::DatetimeOffsetn:
            return tds::ColumnData::datetimeoffset(
                null ? std::nullopt
                     : std::optional(tds::DateTimeOffset{
                           tds::DateTime2{tds::Date{v["days"].get<std::uint32_t>()},
                                          tds::Time{v["inc"].get<std::uint64_t>(), scale()}},
                           v["offset"].get<std::int16_t>()}));
        case T::Datetime:
        case T::Datetimen:
            // The nullable datetime type covers two formats, told apart by length: 4 bytes means
            // smalldatetime with days and minutes, otherwise it is datetime with days and a
            // fraction.
            if (auto* s = ty.as_sized(); s != nullptr && s->ctx.len == 4)
                return tds::ColumnData::smalldatetime(
                    null ? std::nullopt
                         : std::optional(tds::SmallDateTime{v["days"].get<std::uint16_t>(), v["min"].get<std::uint16_t>()}));
            return tds::ColumnData::datetime(
                null ? std::nullopt
                     : std::optional(tds::DateTime{v["days"].get<std::int32_t>(), v["frac"].get<std::uint32_t>()}));
        case T::Datetime4:
            return tds::ColumnData::smalldatetime(
                null ? std::nullopt
                     : std::optional(tds::SmallDateTime{v["days"].get<std::uint16_t>(), v["min"].get<std::uint16_t>()}));
        // For other column types the value is sent as its JSON text, so a JSON string keeps its
        // surrounding quotes.
        default: return tds::ColumnData::string(null ? std::nullopt : std::optional(v.dump()));
    }
}

// Parameter of an RPC call: {"type": "i32"|"i64"|"str"|"bit"|"f64", "value": ...}
tds::ColumnData param_data(const json& p) {
    const std::string type = p["type"];
    const json& v = p["value"];
    if (type == "i32") return tds::ColumnData::i32(v.is_null() ? std::nullopt : std::optional<std::int32_t>(v.get<int>()));
    if (type == "i64") return tds::ColumnData::i64(v.is_null() ? std::nullopt : std::optional<std::int64_t>(v.get<std::int64_t>()));
    if (type == "bit") return tds::ColumnData::bit(v.is_null() ? std::nullopt : std::optional<bool>(v.get<bool>()));
    if (type == "f64") return tds::ColumnData::f64(v.is_null() ? std::nullopt : std::optional<double>(v.get<double>()));
    // Any type name not matched above ends up here, "str" included, so the value must then be a
    // JSON string or null.
    return tds::ColumnData::string(v.is_null() ? std::nullopt : std::optional(v.get<std::string>()));
}

// Runs one statement and groups its stream into result sets, each with an index, column names and
// rows.
asio::awaitable<json> run_query(client::TdsClient& c, const json& step) {
    auto stream = co_await c.simple_query(step["sql"].get<std::string>());
    if (!stream) co_return json{{"error", error_json(stream.error())}};
    json results = json::array();
    // Zero means no limit. The count covers metadata items as well as rows, so 3 yields one result
    // header and two rows. Stopping early drops the stream with items still unread, which lets the
    // next step of a script run against a half-read reply.
    const std::size_t max_items = step.value("max_items", std::size_t{0});
    for (std::size_t n = 0; max_items == 0 || n < max_items; ++n) {
        auto item = co_await stream->next();
        // An error in mid-stream keeps the results gathered so far, so a test can check which rows
        // came before it.
        if (!item) co_return json{{"error", error_json(item.error())}, {"results", results}};
        // An empty optional marks the regular end of the stream.
        if (!*item) break;
        if (auto* meta = std::get_if<client::ResultMetadata>(&**item)) {
            json cols = json::array();
            for (const auto& col : *meta->columns) cols.push_back(col.name);
            results.push_back({{"index", meta->result_index}, {"columns", cols}, {"rows", json::array()}});
        } else {
            const auto& row = std::get<client::Row>(**item);
            json r = json::array();
            for (std::size_t i = 0; i < row.size(); ++i) r.push_back(value_json(row[i]));
            // Relies on the metadata item coming before the rows of its result; back() has no
            // entry to return otherwise.
            results.back()["rows"].push_back(r);
        }
    }
    co_return json{{"results", results}};
}

// Runs a statement with optional parameters and reports only the row counts, not any rows.
asio::awaitable<json> run_execute(client::TdsClient& c, const json& step) {
    std::vector<tds::ColumnData> params;
    for (const auto& p : step.value("params", json::array())) params.push_back(param_data(p));
    auto r = co_await c.execute(step["sql"].get<std::string>(), std::move(params));
    if (!r) co_return json{{"error", error_json(r.error())}};
    co_return json{{"row_counts", r->row_counts}};
}

json stats_json(const client::BulkLoadStats& s) {
    return {{"row_count", s.row_count},
            {"packet_count", s.packet_count},
            {"packet_payload_bytes", s.packet_payload_bytes},
            {"final_packet_payload_bytes", s.final_packet_payload_bytes},
            {"write_packets_call_count", s.write_packets_call_count}};
}

// mode: "token" (send_row), "raw" (finished payloads), "direct" (raw payloads, direct packets),
// "inplace" (rows written in place through the row writer), each with "batch" rows per append.
asio::awaitable<json> run_bulk(client::TdsClient& c, const json& step) {
    const std::string mode = step.value("mode", "token");
    // Direct packets can be asked for by the mode or by a separate flag, so the flag also combines
    // with raw and inplace.
    const bool direct = mode == "direct" || step.value("direct", false);
    auto request = co_await c.bulk_insert(step["table"].get<std::string>(), direct);
    if (!request) co_return json{{"error", error_json(request.error())}, {"phase", "start"}};
    // A reference into the request, used by to_row and the encoder; it must not be touched once
    // the request has been moved from.
    const auto& columns = request->columns();
    const std::size_t batch = step.value("batch", std::size_t{1000});
    const json& rows = step["rows"];
    auto to_row = [&](const json& r) {
        auto row = tds::TokenRow::with_capacity(columns.size());
        // Cells beyond the table's columns have no type to convert to and become a plain integer
        // 0. The row keeps the length the script gave it, so a script can send one that is too
        // long or too short and see how the client answers.
        for (std::size_t i = 0; i < r.size(); ++i)
            row.push(i < columns.size() ? to_column_data(r[i], columns[i].base.ty) : tds::ColumnData::i32(0));
        return row;
    };
    // Cuts the rows into slices: 2500 rows with a batch of 1000 give 0-1000, 1000-2000 and
    // 2000-2500. The batch must be at least 1, because start advances by it.
    for (std::size_t start = 0; start < rows.size(); start += batch) {
        const std::size_t end = std::min(rows.size(), start + batch);
        if (mode == "token") {
            // Here the rows go out one at a time, so the batch size makes no difference to the
            // calls made.
            for (std::size_t i = start; i < end; ++i) {
                if (auto r = co_await request->send_row(to_row(rows[i])); !r)
                    co_return json{{"error", error_json(r.error())}, {"phase", "append"}};
            }
            continue;
        }
        client::RawBulkRows raw;
        for (std::size_t i = start; i < end; ++i) {
            // Taken before the row is encoded, so it is the offset where the row starts; the first
            // one in each batch is 0.
            raw.row_offsets.push_back(raw.payload.size());
            if (auto e = tds::encode_token_row(to_row(rows[i]), raw.payload, columns); !e)
                co_return json{{"error", error_json(e.error())}, {"phase", "encode"}};
        }
        std::expected<std::uint64_t, tds::TdsError> appended = 0;
        if (mode == "inplace") {
            std::optional<std::string> slot;
            // The callback copies the encoded rows into the request's writer and returns their
            // start offsets. It captures raw by reference, which holds because raw lives in this
            // coroutine's frame across the co_await.
            appended = co_await request->append_raw_rows(
                [&](client::RawRowWriter& w) -> std::expected<std::vector<std::size_t>, std::string> {
                    w.put_slice(raw.payload);
                    return raw.row_offsets;
                },
                slot);
        } else {
            // Hands the whole batch over; raw is not used again, and the next round starts with a
            // new one.
            appended = co_await request->append_raw_rows(std::move(raw));
        }
        if (!appended) co_return json{{"error", error_json(appended.error())}, {"phase", "append"}};
    }
    if (step.value("abandon", false)) {
        // Read before the block below, since moving the request out and dropping it ends its use
        // here.
        const json stats = stats_json(request->stats());
        { [[maybe_unused]] auto dropped = std::move(*request); }  // unfinished: the caller cancels next
        co_return json{{"abandoned", true}, {"stats", stats}};
    }
    // finalize is called on an rvalue: it uses the request up, so no rows can be appended
    // afterwards.
    auto done = co_await std::move(*request).finalize();
    if (!done) co_return json{{"error", error_json(done.error())}, {"phase", "finalize"}};
    co_return json{{"row_counts", done->row_counts}, {"stats", stats_json(request->stats())}};
}

// Connects, then runs the steps in order on that one connection. The script is taken by value so
// the coroutine owns it; out is a reference and has to outlive the coroutine, which main ensures
// by running the io_context to its end first.
asio::awaitable<void> run(json script, json& out) {
    auto config = client::config_from_ado_string(script["conn"].get<std::string>());
    if (!config) {
        out["connect"] = {{"error", error_json(config.error())}};
        co_return;
    }
    // Replaces whatever credentials the connection string produced.
    if (script.contains("aad_token")) config->auth = tds::AuthMethod::aad_token(script["aad_token"].get<std::string>());
    // Given in milliseconds, finer than the whole seconds of the connection string, so timeout
    // tests can be short.
    if (script.contains("connect_timeout_ms"))
        config->timeouts.connect = std::chrono::milliseconds(script["connect_timeout_ms"].get<int>());
    if (script.contains("io_timeout_ms"))
        config->timeouts.io = std::chrono::milliseconds(script["io_timeout_ms"].get<int>());
    auto c = co_await client::open_client(std::move(*config));
    // A failed connect ends the run with the error under "connect" and no "steps" key in the
    // report.
    if (!c) {
        out["connect"] = {{"error", error_json(c.error())}};
        co_return;
    }
    out["connect"] = {{"ok", true},
                      {"packet_size", c->connection().context().packet_size()},
                      {"tls", c->connection().channel().tls_active()}};
    json steps = json::array();
    // A step that fails is recorded and the next one still runs, which lets a script check whether
    // the client recovers. An unknown op adds no entry, so the results then no longer line up with
    // the script's steps.
    for (const auto& step : script.value("steps", json::array())) {
        const std::string op = step["op"];
        if (op == "query") steps.push_back(co_await run_query(*c, step));
        else if (op == "execute") steps.push_back(co_await run_execute(*c, step));
        else if (op == "bulk") steps.push_back(co_await run_bulk(*c, step));
        else if (op == "cancel") {
            auto r = co_await c->cancel();
            steps.push_back(r ? json{{"ok", true}} : json{{"error", error_json(r.error())}});
        }
    }
    out["steps"] = steps;
}

}  // namespace

int main() {
    // Invalid JSON throws here, before anything is connected or printed.
    json script = json::parse(std::cin);
    // Held through a shared pointer so that main can still read the events after handing the
    // recorder over as a subscriber.
    auto recorder = std::make_shared<Recorder>();
    if (script.value("telemetry", false))
        obs::install_global_subscriber(recorder, *obs::Filter::parse("varnix_raw_bulk::protocol=trace,varnix::client=trace"));
    json out;
    asio::io_context io;
    // A completion handler receives the exception of a coroutine. Rethrowing it lets it leave
    // io.run(), so the process fails instead of printing a partial report.
    asio::co_spawn(io, run(std::move(script), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    // Returns once the coroutine has finished and no work is left, so out is complete when it is
    // read below.
    io.run();
    out["events"] = recorder->events();
    // The report is a single line and the only thing this file writes to stdout; std::endl flushes
    // it for the reading process.
    std::cout << out.dump() << std::endl;
    return 0;
}
