/*
 * Runs hand-built token bytes through TokenStream, and through the environment change and column
 * metadata helpers, and checks the decoded values and the exact errors. run_all collects the
 * tokens of a reply and can deliver it in two pieces; expect_resumable uses that to compare each
 * split point with an unsplit run. The TokenContext is the state that links tokens: column
 * metadata stored there is needed to read later rows, and environment changes update its packet
 * size and transaction descriptor. Tests that call run_all twice with one context rely on this
 * carry-over.
 */
#include <gtest/gtest.h>

#include "tds_client/codec/hex.hpp"
#include "tds_client/tds/codec/token/decode.hpp"
#include "tds_client/tds/stream/token.hpp"

namespace quorvel::tds {
namespace {
using test::ascii16;
using test::cat;
using test::hex;

// Runs a whole reply through a TokenStream: tokens until End, or the error that ended it.
struct Run {
  std::vector<ReceivedToken> tokens;
  std::optional<TdsError> error;
};

Run run_all(const Bytes& reply, TokenContext& ctx, std::size_t split = SIZE_MAX) {
  Run out;
  TokenStream s;
  ReceiveBuffer msg;
  // The default split is clamped to the reply size, which delivers everything at once and marks
  // the message finished from the start.
  const std::size_t first = std::min(split, reply.size());
  msg.append(std::span(reply).first(first));
  bool flushed = first == reply.size();
  while (true) {
    auto step = s.next(msg, flushed, ctx);
    // Pending is legitimate while bytes may still arrive, and it must ask for more than is
    // buffered or the caller would gain nothing by waiting. The whole remainder is added in one
    // go, so a second Pending in the same run fails the test.
    if (std::holds_alternative<TokenStream::Pending>(step)) {
      EXPECT_FALSE(flushed);
      EXPECT_GT(std::get<TokenStream::Pending>(step).needed, msg.size());
      msg.append(std::span(reply).subspan(first));
      flushed = true;
      continue;
    }
    if (std::holds_alternative<TokenStream::End>(step)) break;
    if (auto* e = std::get_if<TdsError>(&step)) {
      out.error = *e;
      // An error ends the stream for good: the next call must give End, not repeat the error or go
      // on decoding.
      EXPECT_TRUE(std::holds_alternative<TokenStream::End>(s.next(msg, flushed, ctx)));
      break;
    }
    out.tokens.push_back(std::get<ReceivedToken>(std::move(step)));
  }
  return out;
}

// A readable summary of tokens for comparing runs.
std::string summary(const Run& r) {
  std::string s;
  for (const auto& t : r.tokens) {
    // The variant index identifies the kind of token. Row values and done fields are spelled out
    // as well; the other kinds are compared by index alone.
    s += std::to_string(t.value.index());
    if (const auto* row = t.get_if<TokenRow>()) {
      for (const auto& v : row->values) s += " " + v.debug();
    }
    if (const auto* d = t.done()) s += " " + std::to_string(d->status) + "/" + std::to_string(d->done_rows);
    s += ";";
  }
  if (r.error) s += "error:" + r.error->debug();
  return s;
}

// Every split of the reply decodes to the same result as the whole reply.
void expect_resumable(const Bytes& reply, const TokenContext& start) {
  // Decoding writes to the context, so each run gets its own copy of the starting state.
  TokenContext whole_ctx = start;
  const std::string whole = summary(run_all(reply, whole_ctx));
  // Starts at 0, where the stream first sees an empty buffer, and stops short of the full size,
  // which would be the unsplit run again.
  for (std::size_t k = 0; k < reply.size(); ++k) {
    TokenContext ctx = start;
    ASSERT_EQ(summary(run_all(reply, ctx, k)), whole) << "split at " << k;
    // These show that the changes made to the context, and not just the tokens, are the same when
    // a token arrives in two parts.
    EXPECT_EQ(ctx.packet_size, whole_ctx.packet_size);
    EXPECT_EQ(ctx.transaction_descriptor, whole_ctx.transaction_descriptor);
  }
}

Bytes error_token(std::uint32_t code, std::string_view msg) {
  Bytes body = cat({hex("00 00"), {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), 0, 0}, hex("01 10"),
                    {static_cast<std::uint8_t>(msg.size()), 0}, ascii16(msg), hex("03"), ascii16("srv"), hex("00"),
                    hex("07 00 00 00")});
  return cat({hex("AA"), body});
}

const auto kDoneFinal = "FD 00 00 00 00 00 00 00 00 00 00 00 00";

TEST(TokenStream, EndsAtOnceOnEmptyFinishedMessage) {
  TokenContext ctx;
  auto r = run_all({}, ctx);
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_FALSE(r.error);
}

TEST(TokenStream, ErrorThenDoneThenServerError) {
  TokenContext ctx;
  // The DONE status 0x0002 is the error bit. The stream hands out both tokens first and reports
  // the server error after them, so a caller sees the full reply before it fails.
  auto reply = cat({error_token(208, "bad"), hex("FD 02 00 00 00 00 00 00 00 00 00 00 00")});
  auto r = run_all(reply, ctx);
  ASSERT_EQ(r.tokens.size(), 2u);
  const auto* e = r.tokens[0].get_if<TokenError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (TokenError{208, 1, 16, "bad", "srv", "", 7}));
  ASSERT_TRUE(r.tokens[1].done());
  EXPECT_TRUE(r.tokens[1].done()->has(done_status::kError));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), TdsError::Kind::Server);
  EXPECT_EQ(r.error->token().code, 208u);
  expect_resumable(reply, TokenContext{});
}

TEST(TokenStream, FirstOfTwoErrorsIsKept) {
  TokenContext ctx;
  // The closing DONE has status 0, without the error bit, yet the remembered error is still
  // raised, and the second ERROR token does not replace the first.
  auto r = run_all(cat({error_token(1, "a"), error_token(2, "b"), hex(kDoneFinal)}), ctx);
  ASSERT_EQ(r.tokens.size(), 3u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->token().code, 1u);
}

TEST(TokenStream, InfoNeverFails) {
  TokenContext ctx;
  // 45 16 00 00 is 0x1645, or 5701. The class is 0A (10), and the message length 2 counts UTF-16
  // units, not bytes.
  auto info = cat({hex("AB 00 00  45 16 00 00  00 0A  02 00"), ascii16("hi"), hex("00 00 01 00 00 00")});
  auto r = run_all(cat({info, hex(kDoneFinal)}), ctx);
  ASSERT_EQ(r.tokens.size(), 2u);
  const auto* i = r.tokens[0].get_if<InfoToken>();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->code, 5701u);
  EXPECT_EQ(i->message, "hi");
  EXPECT_EQ(i->line, 1u);
  EXPECT_FALSE(r.error);
}

TEST(TokenStream, ErrorLineWidthFollowsTdsVersion) {
  TokenContext old;
  // With this version the line number takes two bytes instead of four. Reading four would swallow
  // the FD and the first status byte of the DONE that follows, and the second token would be lost.
  old.tds_version = 0x71000001;
  auto tok = cat({hex("AA 00 00  01 00 00 00  01 10  00 00  00  00  09 00"), hex(kDoneFinal)});
  auto r = run_all(tok, old);
  ASSERT_EQ(r.tokens.size(), 2u);
  EXPECT_EQ(r.tokens[0].get_if<TokenError>()->line, 9u);
}

TEST(TokenStream, MalformedTokens) {
  // Each entry gives the bytes and the exact error expected. The last one stops inside a DONE:
  // because the message is finished, the need for more bytes turns into an Io error instead of
  // Pending. The lone surrogate 00 DC in an error message is also Io, whereas in an environment
  // change it is reported as Utf16.
  struct Case {
    const char* name;
    Bytes bytes;
    TdsError::Kind kind;
    const char* text;
  } cases[] = {
      {"unknown type", hex("10"), TdsError::Kind::Protocol, "invalid token type 10"},
      {"colinfo", hex("A5 00 00"), TdsError::Kind::Protocol, "unsupported token type ColInfo"},
      {"returnvalue status", cat({hex("AC 01 00 00 00")}), TdsError::Kind::Protocol, "ReturnValue: invalid status"},
      {"loginack version", cat({hex("AD 00 00 01 75 00 00 00")}), TdsError::Kind::Protocol, "Login ACK: Invalid TDS version"},
      {"done status", hex("FD 08 00 00 00 00 00 00 00 00 00 00 00"), TdsError::Kind::Protocol, "done(variant): invalid status"},
      {"colmetadata flags", hex("81 01 00 00 00 00 00 04 00 38 00"), TdsError::Kind::Protocol, "column metadata: invalid flags"},
      {"colmetadata type", hex("81 01 00 00 00 00 00 00 00 25 00"), TdsError::Kind::Protocol, "invalid or unsupported column type: 37"},
      {"row without metadata", hex("D1"), TdsError::Kind::Protocol, "row token without column metadata"},
      {"featureextack id", hex("AE 01 00 00 00 00 FF"), TdsError::Kind::Protocol, "FeatureExtAck: unsupported feature id 1"},
      {"featureextack len", hex("AE 02 01 00 00 00 00 FF"), TdsError::Kind::Protocol, "FeatureExtAck: unsupported FEDAUTH data length 1"},
      {"bad utf16 in error", cat({hex("AA 00 00 01 00 00 00 01 10 01 00 00 DC 00 00 00 00 00 00")}), TdsError::Kind::Io,
       "Invalid UTF-16 data."},
      {"truncated at end of message", hex("FD 00 00"), TdsError::Kind::Io, "No more packets in the wire"},
  };
  for (const auto& c : cases) {
    // A fresh context for each case, so that the row token finds no metadata left by another one.
    TokenContext ctx;
    auto r = run_all(c.bytes, ctx);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->kind(), c.kind) << c.name;
    EXPECT_EQ(r.error->text(), c.text) << c.name;
  }
}

TEST(TokenStream, SimpleTokens) {
  TokenContext ctx;
  Bytes nonce(32, 0x5A);
  // The feature list holds id 02 twice, first with no data and then with 0x20 = 32 bytes, and FF
  // closes it.
  auto reply = cat({hex("79 05 00 00 00"),                                   // RETURNSTATUS 5
                    hex("A9 04 00 01 00 02 00"),                             // ORDER 1, 2
                    hex("AD 00 00 01 74 00 00 04 03"), ascii16("SQL"), hex("00 00 10 0F"),  // LOGINACK
                    hex("AE 02 00 00 00 00 02 20 00 00 00"), nonce, hex("FF"),  // FEATUREEXTACK
                    hex("ED 02 00 AB CD"),                                   // SSPI
                    hex("FF 01 00 C1 00 00 00 00 00 00 00 00 00"),           // DONEINPROC more
                    hex("FE 10 00 C1 00 07 00 00 00 00 00 00 00"),           // DONEPROC count 7
                    hex(kDoneFinal)});
  auto r = run_all(reply, ctx);
  ASSERT_FALSE(r.error) << r.error->display();
  ASSERT_EQ(r.tokens.size(), 8u);
  EXPECT_EQ(r.tokens[0].get_if<ReceivedToken::ReturnStatus>()->status, 5u);
  EXPECT_EQ(r.tokens[1].get_if<OrderToken>()->column_indexes, (std::vector<std::uint16_t>{1, 2}));
  const auto* ack = r.tokens[2].get_if<LoginAckToken>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->interface, 1);
  EXPECT_EQ(ack->tds_version, FeatureLevel::SqlServerN);
  EXPECT_EQ(ack->prog_name, "SQL");
  // The program version is read little-endian, so 00 00 10 0F gives 0x0F100000.
  EXPECT_EQ(ack->version, 0x0F100000u);
  const auto* fe = r.tokens[3].get_if<FeatureExtAckToken>();
  // An empty entry counts as a feature without a nonce; the 32 bytes of the second entry become
  // its nonce.
  ASSERT_EQ(fe->features.size(), 2u);
  EXPECT_FALSE(fe->features[0].nonce);
  EXPECT_EQ(Bytes(fe->features[1].nonce->begin(), fe->features[1].nonce->end()), nonce);
  EXPECT_EQ(r.tokens[4].get_if<SspiToken>()->bytes, hex("AB CD"));
  EXPECT_TRUE(r.tokens[5].get_if<ReceivedToken::DoneInProc>());
  EXPECT_TRUE(r.tokens[5].done()->has(done_status::kMore));
  EXPECT_TRUE(r.tokens[6].get_if<ReceivedToken::DoneProc>());
  EXPECT_EQ(r.tokens[6].done()->done_rows, 7u);
  EXPECT_TRUE(r.tokens[7].done()->is_final());
  expect_resumable(reply, TokenContext{});
}

// COLMETADATA: nullable int "a", nvarchar(10) "b", text "t" (table name in 2 parts), decimal(5,2) "d".
Bytes sample_metadata() {
  // Each column is a four-byte user type, two flag bytes, the type with its own parameters, then a
  // name led by its character count. Lengths in the type are bytes, so nvarchar(10) is 14 00 = 20.
  // The text column has its table name between type and name, as a part count followed by the
  // parts.
  return cat({hex("81 04 00"),
              hex("00 00 00 00  09 00  26 04  01"), ascii16("a"),
              hex("00 00 00 00  01 00  E7 14 00 09 04 D0 00 34  01"), ascii16("b"),
              hex("00 00 00 00  01 00  23 FF FF FF 7F 09 04 D0 00 34  02 03 00"), ascii16("dbo"), hex("01 00"), ascii16("x"),
              hex("01"), ascii16("t"),
              hex("00 00 00 00  01 00  6A 05 05 02  01"), ascii16("d")});
}

TEST(TokenStream, MetadataRowsAndNbcRows) {
  TokenContext ctx;
  // In the plain row 04 is the int's length, 04 00 the byte length of "ab", and the single 00
  // makes the text NULL. The decimal is 05 bytes: sign 01 for positive, then 39 30 00 00 = 12345,
  // which at scale 2 is 123.45.
  auto reply = cat({sample_metadata(),
                    hex("D1  04 07 00 00 00  04 00 61 00 62 00  00  05 01 39 30 00 00"),
                    hex("D2  0E  04 2A 00 00 00"),  // columns 1,2,3 NULL by bitmap
                    hex(kDoneFinal)});
  auto r = run_all(reply, ctx);
  ASSERT_FALSE(r.error) << r.error->display();
  ASSERT_EQ(r.tokens.size(), 4u);
  const auto& meta = *r.tokens[0].get_if<std::shared_ptr<const ColMetaDataToken>>();
  ASSERT_EQ(meta->columns.size(), 4u);
  EXPECT_EQ(meta->columns[0].col_name, "a");
  EXPECT_EQ(meta->columns[0].base.flags, 0x0009);
  EXPECT_EQ(meta->columns[2].col_name, "t");
  EXPECT_EQ(meta->columns[2].base.ty, TypeInfo::sized(VarLenType::Text, 0x7FFFFFFF, Collation{0x00D00409, 52}));
  EXPECT_EQ(meta->columns[3].base.ty, TypeInfo::precision(VarLenType::Decimaln, 5, 5, 2));
  // The context shares the very object given to the caller; the row tokens after it are decoded
  // against it.
  EXPECT_EQ(ctx.last_meta, meta);
  EXPECT_EQ(*r.tokens[1].get_if<TokenRow>(),
            (TokenRow{{ColumnData::i32(7), ColumnData::string("ab"), ColumnData::string(std::nullopt),
                       ColumnData::numeric(Numeric::new_with_scale(12345, 2))}}));
  EXPECT_EQ(*r.tokens[2].get_if<TokenRow>(),
            (TokenRow{{ColumnData::i32(42), ColumnData::string(std::nullopt), ColumnData::string(std::nullopt),
                       ColumnData::numeric(std::nullopt)}}));
  expect_resumable(reply, TokenContext{});
}

TEST(TokenStream, NbcRowNineColumnsTwoBitmapBytes) {
  Bytes meta = hex("81 09 00");
  for (int i = 0; i < 9; ++i) meta = cat({meta, hex("00 00 00 00 01 00 30 00")});  // tinyint, no name
  TokenContext ctx;
  // Nine columns need two bitmap bytes. 01 01 sets the lowest bit of each, so columns 0 and 8 are
  // NULL and take no bytes, and the seven values go to columns 1 to 7.
  auto reply = cat({meta, hex("D2 01 01  01 02 03 04 05 06 07"), hex(kDoneFinal)});
  auto r = run_all(reply, ctx);
  ASSERT_FALSE(r.error) << r.error->display();
  const auto& row = *r.tokens[1].get_if<TokenRow>();
  ASSERT_EQ(row.size(), 9u);
  EXPECT_EQ(row[0], ColumnData::u8(std::nullopt));
  EXPECT_EQ(row[1], ColumnData::u8(1));
  EXPECT_EQ(row[7], ColumnData::u8(7));
  EXPECT_EQ(row[8], ColumnData::u8(std::nullopt));
}

TEST(TokenStream, EmptyMetadataAndEmptyRow) {
  // Both the FF FF count and a count of zero give an empty column list. A row after either is
  // valid and has no values, unlike a row that follows no metadata at all.
  for (const char* meta : {"81 FF FF", "81 00 00"}) {
    TokenContext ctx;
    auto r = run_all(cat({hex(meta), hex("D1"), hex(kDoneFinal)}), ctx);
    ASSERT_FALSE(r.error) << meta;
    ASSERT_EQ(r.tokens.size(), 3u);
    EXPECT_TRUE((*r.tokens[0].get_if<std::shared_ptr<const ColMetaDataToken>>())->columns.empty());
    EXPECT_EQ(r.tokens[1].get_if<TokenRow>()->size(), 0u);
  }
}

TEST(TokenStream, OldMetadataStaysWithItsHolder) {
  TokenContext ctx;
  auto r1 = run_all(cat({hex("81 01 00 00 00 00 00 01 00 38 01"), ascii16("a"), hex(kDoneFinal)}), ctx);
  // The copied shared_ptr keeps the first column list alive. The second reply must put a new
  // object in the context, not change this one in place.
  auto old = *r1.tokens[0].get_if<std::shared_ptr<const ColMetaDataToken>>();
  auto r2 = run_all(cat({hex("81 01 00 00 00 00 00 01 00 30 01"), ascii16("b"), hex("D1 05"), hex(kDoneFinal)}), ctx);
  EXPECT_EQ(old->columns[0].col_name, "a");
  EXPECT_EQ(ctx.last_meta->columns[0].col_name, "b");
  // The 05 is read as a tinyint, which shows that the row used the second metadata and not the int
  // of the first.
  EXPECT_EQ(*r2.tokens[1].get_if<TokenRow>(), (TokenRow{{ColumnData::u8(5)}}));
}

TEST(TokenStream, FailedMetadataLeavesContext) {
  TokenContext ctx;
  run_all(cat({hex("81 01 00 00 00 00 00 01 00 38 01"), ascii16("a"), hex(kDoneFinal)}), ctx);
  auto before = ctx.last_meta;
  // Flags 0x0004 are refused, and a refused metadata token must not replace the one from the first
  // run. Comparing the pointers proves that it is the same object.
  auto r = run_all(hex("81 01 00 00 00 00 00 04 00 38 00"), ctx);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(ctx.last_meta, before);
}

TEST(TokenStream, ReturnValue) {
  TokenContext ctx;
  // Ordinal 1, a name of two characters, status 01, then user type, flags and type as in a
  // metadata column. The value has its own length byte: 04, then 2A = 42.
  auto reply = cat({hex("AC 01 00 02"), ascii16("@p"), hex("01  00 00 00 00  01 00  26 04  04 2A 00 00 00"), hex(kDoneFinal)});
  auto r = run_all(reply, ctx);
  ASSERT_FALSE(r.error) << r.error->display();
  const auto* rv = r.tokens[0].get_if<ReturnValueToken>();
  ASSERT_TRUE(rv);
  EXPECT_EQ(rv->param_ordinal, 1);
  EXPECT_EQ(rv->param_name, "@p");
  EXPECT_FALSE(rv->udf);
  EXPECT_EQ(rv->value, ColumnData::i32(42));
  expect_resumable(reply, TokenContext{});
}

// Wraps a payload, which starts with the change type, in an E3 token with a little-endian two-byte
// length.
Bytes env(const Bytes& payload) {
  return cat({hex("E3"), {static_cast<std::uint8_t>(payload.size()), static_cast<std::uint8_t>(payload.size() >> 8)}, payload});
}

TEST(EnvChange, AppliesToContext) {
  TokenContext ctx;
  // The new value comes before the old one, each with a character count: "4096", then "512". The
  // second token starts a transaction with an eight-byte descriptor.
  auto reply = cat({env(hex("04 04 34 00 30 00 39 00 36 00 03 35 00 31 00 32 00")),
                    env(hex("08 08 01 00 00 00 00 00 00 00 00")), hex(kDoneFinal)});
  auto r = run_all(reply, ctx);
  ASSERT_FALSE(r.error) << r.error->display();
  const auto* ps = r.tokens[0].get_if<EnvChangeToken>()->get_if<EnvChangeToken::PacketSize>();
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->new_, 4096u);
  EXPECT_EQ(ps->old, 512u);
  EXPECT_EQ(ctx.packet_size, 4096u);
  EXPECT_EQ(ctx.transaction_descriptor, 1u);
  // Reuses the context of the first run. Type 09 with two empty values ends the transaction, so
  // the descriptor goes from 1 back to 0.
  run_all(cat({env(hex("09 00 00")), hex(kDoneFinal)}), ctx);
  EXPECT_EQ(ctx.transaction_descriptor, 0u);
  expect_resumable(reply, TokenContext{});
}

TEST(EnvChange, Decodes) {
  // Calls the decoder directly, without the E3 byte, so that its own error can be examined before
  // a stream handles it.
  const auto decode = [](const Bytes& payload) {
    auto b = cat({{static_cast<std::uint8_t>(payload.size()), static_cast<std::uint8_t>(payload.size() >> 8)}, payload});
    Reader r(b);
    return decode_env_change(r);
  };
  auto db = decode(cat({hex("01 02"), ascii16("db"), hex("01"), ascii16("m")}));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_if<EnvChangeToken::Database>()->new_, "db");
  EXPECT_EQ(db->get_if<EnvChangeToken::Database>()->old, "m");

  // A leading plus sign is accepted in the number.
  auto plus = decode(cat({hex("04 05"), ascii16("+8000"), hex("04"), ascii16("4096")}));
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->get_if<EnvChangeToken::PacketSize>()->new_, 8000u);

  // A collation is 05 bytes: the info word 09 04 D0 00 read as 0x00D00409, then the sort id 0x34 =
  // 52. A zero length for the old value means there was none.
  auto coll = decode(hex("07 05 09 04 D0 00 34 00"));
  ASSERT_TRUE(coll);
  EXPECT_EQ(coll->get_if<EnvChangeToken::SqlCollation>()->new_, (Collation{0x00D00409, 52}));
  EXPECT_FALSE(coll->get_if<EnvChangeToken::SqlCollation>()->old);

  // Type 0B yields the same token and kind name as type 08, so callers handle one case for both.
  auto enlist = decode(hex("0B 08 02 00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(enlist);
  EXPECT_EQ(enlist->get_if<EnvChangeToken::BeginTransaction>()->descriptor, 2u);
  EXPECT_EQ(enlist->kind_name(), "begin_transaction");

  // The port 99 05 is little-endian, 0x0599 = 1433, and the host length 03 00 counts characters.
  auto routing = decode(cat({hex("14 0D 00 00 99 05 03 00"), ascii16("db2"), hex("00 00")}));
  ASSERT_TRUE(routing);
  EXPECT_EQ(routing->get_if<EnvChangeToken::Routing>()->host, "db2");
  EXPECT_EQ(routing->get_if<EnvChangeToken::Routing>()->port, 1433);

  // A language change has no effect of its own here but keeps its type, so it can still be named
  // in a log.
  auto lang = decode(cat({hex("02 02"), ascii16("us"), hex("00")}));
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->get_if<EnvChangeToken::Ignored>()->type, EnvChangeType::Language);
  EXPECT_EQ(lang->kind_name(), "language");

  auto mirror = decode(cat({hex("0D 01"), ascii16("p")}));
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->get_if<EnvChangeToken::ChangeMirror>()->name, "p");

  struct Bad {
    Bytes payload;
    TdsError::Kind kind;
    const char* text;
  } bad[] = {
      {hex(""), TdsError::Kind::Io, "failed to fill whole buffer"},
      {hex("14 00 00 00 99 05 03"), TdsError::Kind::Io, "failed to fill whole buffer"},
      {hex("0E"), TdsError::Kind::Protocol, "invalid envchange type e"},
      {hex("15"), TdsError::Kind::Protocol, "invalid envchange type 15"},
      {hex("00"), TdsError::Kind::Protocol, "invalid envchange type 0"},
      {cat({hex("04 04"), ascii16("80a0"), hex("00")}), TdsError::Kind::ParseInt, ""},
      {cat({hex("04 00 00")}), TdsError::Kind::ParseInt, ""},
      {cat({hex("04 0B"), ascii16("99999999999"), hex("00")}), TdsError::Kind::ParseInt, ""},
      {cat({hex("04 03"), ascii16("511"), hex("03"), ascii16("512")}), TdsError::Kind::Protocol, "envchange: packet size 511 outside 512..32767"},
      {cat({hex("04 05"), ascii16("32768"), hex("03"), ascii16("512")}), TdsError::Kind::Protocol, "envchange: packet size 32768 outside 512..32767"},
      {hex("01 01 00 DC 00"), TdsError::Kind::Utf16, ""},
      {hex("08 04 01 00 00 00"), TdsError::Kind::Protocol, "envchange: invalid transaction descriptor length 4"},
  };
  for (const auto& c : bad) {
    auto e = decode(c.payload);
    ASSERT_FALSE(e);
    // The payload length sets a hard limit. Running out of bytes inside it is a real Io error, not
    // a request for more input, which would leave the stream waiting for nothing.
    ASSERT_FALSE(is_incomplete(e.error()));
    const auto& err = std::get<TdsError>(e.error());
    EXPECT_EQ(err.kind(), c.kind) << err.debug();
    // An empty text in the table means the message is not compared, just the kind.
    if (*c.text) {
      EXPECT_EQ(err.text(), c.text);
    }
    if (c.kind == TdsError::Kind::Io) {
      EXPECT_EQ(err.io_kind(), IoKind::UnexpectedEof);
    }
  }
}

TEST(EnvChange, RejectedPacketSizeIsNotApplied) {
  TokenContext ctx;
  auto r = run_all(cat({env(cat({hex("04 03"), ascii16("100"), hex("03"), ascii16("512")})), hex(kDoneFinal)}), ctx);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "envchange: packet size 100 outside 512..32767");
  // The range check comes before the context is changed, so 100 leaves the starting size in place.
  EXPECT_EQ(ctx.packet_size, 4096u);
}

TEST(ColMetadata, NullValuesAndSqlTypeText) {
  // A NULL still needs a typed variant, and the declared length selects it: an Intn of 8 gives i64
  // and one of 1 gives u8. Types without a variant, such as Udt, give an error.
  EXPECT_EQ(column_null_value(TypeInfo::sized(VarLenType::Intn, 8)).value(), ColumnData::i64(std::nullopt));
  EXPECT_EQ(column_null_value(TypeInfo::sized(VarLenType::Intn, 1)).value(), ColumnData::u8(std::nullopt));
  EXPECT_EQ(column_null_value(TypeInfo::fixed(FixedLenType::Money4)).value(), ColumnData::f32(std::nullopt));
  EXPECT_EQ(column_null_value(TypeInfo::fixed(FixedLenType::Null)).value(), ColumnData::i32(std::nullopt));
  EXPECT_EQ(column_null_value(TypeInfo::sized(VarLenType::Datetimen, 4)).value(), ColumnData::datetime(std::nullopt));
  EXPECT_FALSE(column_null_value(TypeInfo::sized(VarLenType::Udt, 0)));

  const auto text = [](TypeInfo ty) {
    // Failures come back in angle brackets, so a failed comparison prints the error instead of
    // reading an empty result.
    auto r = column_sql_type_text(MetaDataColumn{{1, std::move(ty)}, "c"});
    return r ? *r : "<" + r.error().text() + ">";
  };
  const Collation c{0x00D00409, 52};
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::BigVarChar, 8000, c)), "varchar(8000)");
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::BigVarChar, 0xFFFF, c)), "varchar(max)");
  // The declared length is in bytes, so two-byte characters halve it: 8000 becomes 4000, and nchar
  // 20 becomes 10. The value 0xFFFF is tested for max before any halving.
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::NVarchar, 8000, c)), "nvarchar(4000)");
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::NVarchar, 0xFFFF, c)), "nvarchar(max)");
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::NChar, 20, c)), "nchar(10)");
  EXPECT_EQ(text(TypeInfo::precision(VarLenType::Decimaln, 9, 18, 4)), "decimal(18,4)");
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::Datetime2, 7)), "datetime2(7)");
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::Datetimen, 4)), "datetime");
  // For binary data a length over 8000 also becomes max.
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::BigVarBin, 8001)), "varbinary(max)");
  EXPECT_EQ(text(TypeInfo::fixed(FixedLenType::Money4)), "smallmoney");
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::Intn, 2)), "smallint");
  EXPECT_EQ(text(TypeInfo::xml()), "xml");
  EXPECT_FALSE(column_sql_type_text(MetaDataColumn{{0, TypeInfo::sized(VarLenType::Udt, 0)}, "u"}));
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::Money, 8)), "money");
  EXPECT_EQ(text(TypeInfo::sized(VarLenType::Money, 4)), "smallmoney");
  EXPECT_FALSE(column_sql_type_text(MetaDataColumn{{0, TypeInfo::sized(VarLenType::Money, 2)}, "m"}));
  EXPECT_FALSE(column_sql_type_text(MetaDataColumn{{0, TypeInfo::fixed(FixedLenType::Null)}, "n"}));
  // A closing bracket inside the name is doubled, because a single one would end the quoted
  // identifier early.
  EXPECT_EQ(fmt_column_sql_type(MetaDataColumn{{0, TypeInfo::fixed(FixedLenType::Int4)}, "a]b c"}).value(), "[a]]b c] int");
}

}  // namespace
}  // namespace quorvel::tds
