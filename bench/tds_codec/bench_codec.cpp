// Throughput of the token-row codec: encode N bulk ROW tokens of 8 mixed columns, then decode
// them back through the token stream, fed in 4,088-byte pieces like packet payloads.
//   bench_tds_codec [rows]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tds_client/tds/codec/bulk_load.hpp"
#include "tds_client/tds/stream/token.hpp"

using namespace quorvel::tds;

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const Collation latin1{0x00D00409, 52};
  // This list serves both the metadata token and the encoding of each row, and the pushes in the
  // loop follow its order.
  const std::vector<MetaDataColumn> cols = {
      {{1, TypeInfo::sized(VarLenType::Intn, 4)}, "id"},
      {{1, TypeInfo::sized(VarLenType::Intn, 8)}, "big"},
      {{1, TypeInfo::sized(VarLenType::Floatn, 8)}, "f"},
      {{1, TypeInfo::sized(VarLenType::NVarchar, 100, latin1)}, "name"},
      {{1, TypeInfo::precision(VarLenType::Decimaln, 9, 18, 4)}, "amount"},
      {{1, TypeInfo::sized(VarLenType::Datetime2, 7)}, "ts"},
      {{1, TypeInfo::sized(VarLenType::Bitn, 1)}, "flag"},
      {{1, TypeInfo::sized(VarLenType::BigVarBin, 64)}, "blob"},
  };
  using clock = std::chrono::steady_clock;

  std::vector<std::uint8_t> payload;
  // The metadata goes in front of the rows because the decoder needs the column types to know how
  // to read a ROW token.
  if (!encode_col_metadata_token(cols, payload)) return 1;
  const auto t0 = clock::now();
  for (std::size_t i = 0; i < rows; ++i) {
    auto row = TokenRow::with_capacity(cols.size());
    row.push(ColumnData::i32(static_cast<std::int32_t>(i)));
    row.push(ColumnData::i64(static_cast<std::int64_t>(i) * 1000));
    row.push(ColumnData::f64(static_cast<double>(i) * 0.5));
    // Rows 0, 10, 20 and so on carry a null name, so both directions also handle nulls.
    row.push(i % 10 == 0 ? ColumnData::string(std::nullopt) : ColumnData::string("customer-" + std::to_string(i)));
    row.push(ColumnData::numeric(Numeric::new_with_scale(static_cast<int128>(i) * 12345, 4)));
    // A day has 864,000,000,000 steps of 100 ns, so the modulus keeps the time below 24 hours. The
    // dates repeat every 1000 rows.
    row.push(ColumnData::datetime2(DateTime2{Date{738000 + static_cast<std::uint32_t>(i % 1000)}, Time{i % 864000000000ull, 7}}));
    row.push(ColumnData::bit(i % 2 == 0));
    // Sixteen copies of the low byte of i, so row 300 holds bytes of value 44.
    row.push(ColumnData::binary(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(i))));
    if (!encode_token_row(std::move(row), payload, cols)) return 1;
  }
  encode_done_token(DoneToken{}, payload);
  const double enc_s = std::chrono::duration<double>(clock::now() - t0).count();

  TokenContext ctx;
  TokenStream stream;
  ReceiveBuffer msg;
  std::size_t fed = 0, decoded = 0;
  const auto t1 = clock::now();
  while (true) {
    // The second argument turns true once the whole payload has been handed over, which tells the
    // stream that no more bytes will come.
    auto step = stream.next(msg, fed == payload.size(), ctx);
    // The stream asks for input only when it cannot go on with what it has. A payload of 10000
    // bytes is fed as 4088, 4088 and 1824. Copying the pieces into the buffer counts towards the
    // decode time.
    if (std::holds_alternative<TokenStream::Pending>(step)) {
      const std::size_t n = std::min<std::size_t>(4088, payload.size() - fed);
      msg.append(std::span(payload).subspan(fed, n));
      fed += n;
      continue;
    }
    if (std::holds_alternative<TokenStream::End>(step)) break;
    if (auto* e = std::get_if<TdsError>(&step)) {
      std::printf("decode failed: %s\n", e->display().c_str());
      return 1;
    }
    // Metadata and done tokens arrive here too and add 0, so the count covers rows alone.
    decoded += std::get<ReceivedToken>(step).get_if<TokenRow>() ? 1 : 0;
  }
  const double dec_s = std::chrono::duration<double>(clock::now() - t1).count();
  // A wrong row count ends the run before any figure is printed, so a faulty decode never reports
  // a speed.
  if (decoded != rows) return 1;

  // Decimal megabytes of the entire payload, including the metadata and done tokens. Both rates
  // use this same size.
  const double mb = static_cast<double>(payload.size()) / 1e6;
  std::printf("rows=%zu bytes=%zu\n", rows, payload.size());
  std::printf("encode: %.3f s  %.0f rows/s  %.1f MB/s\n", enc_s, static_cast<double>(rows) / enc_s, mb / enc_s);
  std::printf("decode: %.3f s  %.0f rows/s  %.1f MB/s\n", dec_s, static_cast<double>(rows) / dec_s, mb / dec_s);
  return 0;
}
