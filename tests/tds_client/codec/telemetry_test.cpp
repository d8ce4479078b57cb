/*
 * Decodes hand-written TDS replies and checks the structured log events that decoding emits.
 * capture() installs one process-wide recorder on first use and hands out the same one afterwards,
 * so the tests share its event list. events_of empties that list, drives a TokenStream over a
 * reply and takes what was recorded; the packet test does the same around PacketCodec. Events come
 * back in the order of the tokens in the reply.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "observability/log.hpp"
#include "tds_client/codec/hex.hpp"
#include "tds_client/tds/codec/header.hpp"
#include "tds_client/tds/stream/token.hpp"

namespace quorvel::tds {
namespace {
using test::ascii16;
using test::cat;
using test::hex;

struct Captured {
  std::string target;
  observability::Level level;
  std::vector<std::pair<std::string, std::string>> fields;
  // Returns the first field with this name. The marker text lets a test tell a field that was not
  // logged from one logged with an empty value.
  std::string get(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<absent>";
  }
};

class Capture : public observability::Subscriber {
 public:
  void on_event(const observability::Event& e) override {
    std::lock_guard lock(mu);
    // Target, names and values are turned into owned strings here because the tests read them
    // after the event call has returned.
    Captured c{std::string(e.target), e.level, {}};
    for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), f.value.to_text());
    events.push_back(std::move(c));
  }
  std::vector<Captured> take() {
    std::lock_guard lock(mu);
    // The exchange leaves an empty list behind, so events are handed out once and the next reading
    // starts fresh.
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<Captured> events;
};

std::shared_ptr<Capture> capture() {
  // The lambda runs once per process, since the subscriber is global. The filter lets trace events
  // through for both targets the tests look at.
  static auto c = [] {
    auto sub = std::make_shared<Capture>();
    auto filter = observability::Filter::parse("varnix_raw_bulk::protocol=trace,varnix::tds=trace");
    EXPECT_TRUE(filter.has_value());
    EXPECT_TRUE(observability::install_global_subscriber(sub, *filter));
    return sub;
  }();
  // Drops whatever an earlier test left in the shared recorder.
  c->take();
  return c;
}

std::vector<Captured> events_of(const Bytes& reply) {
  auto cap = capture();
  TokenContext ctx;
  TokenStream s;
  ReceiveBuffer msg;
  msg.append(reply);
  while (true) {
    // The true says the message is complete, so the stream has nothing to wait for. The loop ends
    // at the end of the message or at the first error.
    auto step = s.next(msg, true, ctx);
    if (!std::holds_alternative<ReceivedToken>(step)) break;
  }
  return cap->take();
}

TEST(TokenTelemetry, DoneFields) {
  // Status 0x0011 has the more bit (0x01) and the count bit (0x10), so the 05 is logged as
  // row_count. The second token has status 0: it is final, and without the count bit row_count is
  // left out.
  auto ev = events_of(hex("FD 11 00 C1 00 05 00 00 00 00 00 00 00  FF 00 00 00 00 00 00 00 00 00 00 00 00"));
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, "varnix_raw_bulk::protocol");
  EXPECT_EQ(ev[0].level, observability::Level::Trace);
  EXPECT_EQ(ev[0].fields[0].first, "telemetry_event");
  EXPECT_EQ(ev[0].get("telemetry_event"), "protocol.token.done");
  EXPECT_EQ(ev[0].get("phase"), "token");
  EXPECT_EQ(ev[0].get("token_kind"), "done");
  EXPECT_EQ(ev[0].get("done_more"), "true");
  EXPECT_EQ(ev[0].get("done_count_valid"), "true");
  EXPECT_EQ(ev[0].get("row_count"), "5");
  EXPECT_EQ(ev[0].get("done_final"), "false");
  EXPECT_EQ(ev[0].get("done_error"), "false");
  EXPECT_EQ(ev[1].get("token_kind"), "done_in_proc");
  EXPECT_EQ(ev[1].get("done_final"), "true");
  EXPECT_EQ(ev[1].get("row_count"), "<absent>");
}

TEST(TokenTelemetry, EnvChangeErrorInfoRowLevels) {
  // Type 04, then two texts each led by a character count: 2 + 8 + 1 + 8 = 19 bytes, which fits
  // the low length byte used below.
  auto envp = cat({hex("04 04"), ascii16("8000"), hex("04"), ascii16("4096")});
  auto reply = cat({hex("E3"), {static_cast<std::uint8_t>(envp.size()), 0}, envp,
                    hex("E3 0A 00 0B 08 01 00 00 00 00 00 00 00"),
                    hex("E3 03 00 12 00 00"),
                    hex("AA 00 00 01 00 00 00 02 10 00 00 00 00 03 00 00 00"),
                    hex("AB 00 00 05 00 00 00 00 0A 00 00 00 00 04 00 00 00"),
                    hex("81 02 00 00 00 00 00 01 00 30 00 00 00 00 00 01 00 30 00  D2 03"),
                    hex("FD 00 00 00 00 00 00 00 00 00 00 00 00")});
  auto ev = events_of(reply);
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[0].get("env_change_kind"), "packet_size");
  EXPECT_EQ(ev[0].get("old_packet_size_bytes"), "4096");
  EXPECT_EQ(ev[0].get("new_packet_size_bytes"), "8000");
  EXPECT_EQ(ev[0].level, observability::Level::Info);
  EXPECT_EQ(ev[1].get("env_change_kind"), "begin_transaction");
  EXPECT_EQ(ev[2].get("env_change_kind"), "reset_connection");
  EXPECT_EQ(ev[2].fields.size(), 4u);
  EXPECT_EQ(ev[3].level, observability::Level::Warn);
  EXPECT_EQ(ev[3].get("error_code"), "1");
  EXPECT_EQ(ev[3].get("error_line"), "3");
  EXPECT_EQ(ev[4].level, observability::Level::Info);
  EXPECT_EQ(ev[4].get("info_number"), "5");
  EXPECT_EQ(ev[5].get("telemetry_event"), "protocol.token.col_metadata");
  EXPECT_EQ(ev[5].get("column_count"), "2");
  EXPECT_EQ(ev[6].get("token_kind"), "nbc_row");
  EXPECT_EQ(ev[6].get("column_count"), "2");
  EXPECT_EQ(ev[6].level, observability::Level::Trace);
}

TEST(TokenTelemetry, LoginAckAndFeatureAck) {
  auto reply = cat({hex("AD 00 00 01 74 00 00 04 01"), ascii16("S"), hex("01 02 03 04"),
                    hex("AE 02 00 00 00 00 FF"), hex("FD 00 00 00 00 00 00 00 00 00 00 00 00")});
  auto ev = events_of(reply);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].get("tds_version"), "sql_server_n");
  EXPECT_EQ(ev[0].get("interface"), "1");
  // The four version bytes are read little-endian and logged in decimal, so 01 02 03 04 becomes
  // 67305985.
  EXPECT_EQ(ev[0].get("server_version"), std::to_string(0x04030201));
  EXPECT_EQ(ev[1].get("feature_count"), "1");
  EXPECT_EQ(ev[1].get("fed_auth_nonce_count"), "0");
}

TEST(TokenTelemetry, FailedTokenEmitsNothing) {
  // Status 0x0008 is rejected, so the event has to be emitted after the token has decoded, not
  // while its fields are being read.
  auto ev = events_of(hex("FD 08 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_TRUE(ev.empty());
}

TEST(CodecLog, ReadingPacketLine) {
  auto cap = capture();
  ReceiveBuffer buf;
  // Unlike the token fields, the packet length is big-endian: 00 09 covers the 8 header bytes and
  // the single payload byte.
  buf.append(hex("04 01 00 09 00 00 01 00 AA"));
  ASSERT_TRUE(PacketCodec::decode_packet(buf));
  auto ev = cap->take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "varnix::tds::codec::decode");
  EXPECT_EQ(ev[0].get("message"), "Reading a TabularResult (9 bytes)");
}

}  // namespace
}  // namespace quorvel::tds
