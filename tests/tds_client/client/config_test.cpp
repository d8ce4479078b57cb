/*
 * Feeds connection strings to the parsing layer and checks both what is accepted and how refusals
 * read. The strings enter at three levels: parse_ado_pairs splits text into a key/value map,
 * parse_connection_string reports a failure with a worded reason beside its TdsError, and
 * config_from_ado_string yields either a finished config or the TdsError alone. Most tests loop
 * over a table of inputs and name the current one with SCOPED_TRACE. In refused inputs the word
 * sekrit stands where a secret or a bad value would be, and the tests search the messages for it.
 * No socket is opened and the tests share no state.
 */
#include <gtest/gtest.h>

#include "tds_client/client/ado_net.hpp"
#include "tds_client/client/config.hpp"

namespace quorvel::tds_client::client {
namespace {

using tds::EncryptionLevel;

// One string packs in most of the pair syntax: blanks around keys and values are trimmed, keys are
// folded to lower case, and the empty pair between two semicolons is skipped.
TEST(AdoPairs, Grammar) {
    auto p = parse_ado_pairs(" Server = a ; PWD='x;y''z' ; k==ey=\"v\"\"w\";;empty=;Dup=1;dup=2");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->at("server"), "a");
    EXPECT_EQ(p->at("pwd"), "x;y'z");
    // In a key a doubled '=' stands for a literal one, so `k==ey="v""w"` splits at the third '='
    // into the key k=ey and a quoted value. Inside quotes the doubled quote likewise yields a
    // single one.
    EXPECT_EQ(p->at("k=ey"), "v\"w");
    // A key with nothing after its '=' stays in the map; at() would throw if the pair had been
    // dropped.
    EXPECT_EQ(p->at("empty"), "");
    // Dup and dup fold to the same key, and the later pair replaces the earlier one.
    EXPECT_EQ(p->at("dup"), "2");
}

TEST(AdoPairs, BracedValuesHoldSemicolonsAndDoubledBraces) {
    // Inside braces ';' and '=' are plain data and '}}' yields one '}', so {a;b}}c=d} reads as
    // a;b}c=d. The first single '}' closes the value, and blanks may follow it before the next
    // ';'.
    auto p = parse_ado_pairs("PWD = {a;b}}c=d} ; database={x};user id={}");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->at("pwd"), "a;b}c=d");
    EXPECT_EQ(p->at("database"), "x");
    EXPECT_EQ(p->at("user id"), "");
    // A count of three shows that the semicolon inside the braces did not split off a pair of its
    // own.
    EXPECT_EQ(p->size(), 3u);
}

// Every refusal names the key (when one was read) and the rule, never any part of a value.
TEST(Config, RefusalsNameTheKeyAndTheRule) {
    // The reasons are compared whole, so a change of wording in the parser has to be made here
    // too. Pair numbers start at 1 but indexes at 0: "password=sekrit;" takes 16 characters, so
    // novalue is pair 2 at index 16.
    const std::pair<const char*, const char*> cases[] = {
        {"password={sekrit;database=x", "key `password`: braced value is not closed by '}'"},
        {"server=a;password='sekrit", "key `password`: quoted value is not closed by its quote"},
        {"pwd={sekrit} trailing", "key `pwd`: text follows the closing '}' of the value"},
        {"password=sekrit;novalue", "pair 2 (at index 16) has no '='"},
        {"=sekrit", "pair 1 (at index 0) has no key"},
        {"server=a,1,sekrit", "key `server`: more than one ',' (a host, then at most one port)"},
        {"data source=a,sekrit", "key `data source`: the port holds a character other than a decimal digit (a decimal "
                                 "number up to 65535)"},
        {"server=a,99999", "key `server`: the port is too large (a decimal number up to 65535)"},
        {"packet size=sekrit", "key `packet size`: the packet size holds a character other than a decimal digit (a "
                               "decimal number up to 4294967295)"},
        {"encrypt=sekrit", "key `encrypt`: not a valid boolean (true, false, yes or no) nor DANGER_PLAINTEXT"},
        {"integrated security=sekrit", "key `integrated security`: not a valid boolean (true, false, yes or no) nor sspi"},
        {"trustservercertificate=sekrit", "key `trustservercertificate`: not a valid boolean (true, false, yes or no)"},
        {"trustservercertificate=true;trustservercertificateca=/sekrit.pem",
         "key `trustservercertificateca`: excludes trustservercertificate=true"},
        {"connect timeout=", "key `connect timeout`: the number of seconds is empty (a decimal number up to 2000000)"},
        {"command timeout=sekrit", "key `command timeout`: the number of seconds holds a character other than a "
                                   "decimal digit (a decimal number up to 2000000)"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        auto c = parse_connection_string(text);
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().reason, reason);
        // Checks the table as well as the parser: an expected reason that itself held the value
        // would pass the comparison above but fail here.
        EXPECT_EQ(c.error().reason.find("sekrit"), std::string::npos);
        // The entry point without a reason must refuse the same text with an equal error, so the
        // two paths cannot drift apart.
        auto plain = config_from_ado_string(text);
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(plain.error(), c.error().error);
    }
}

// Syntax errors are checked at both levels, first as the raw text from the splitter and then as
// the TdsError a caller of config_from_ado_string gets.
TEST(AdoPairs, ErrorsNeverEchoValues) {
    for (const char* text : {"server=a;password='sekrit", "password=sekrit;novalue", "=sekrit",
                             "pwd=\"sekrit\" trailing", "password={sekrit;database=x", "pwd={sek}rit}"}) {
        auto p = parse_ado_pairs(text);
        ASSERT_FALSE(p.has_value()) << text;
        EXPECT_EQ(p.error().find("sekrit"), std::string::npos) << p.error();
        auto c = config_from_ado_string(text);
        ASSERT_FALSE(c.has_value());
        // A broken pair syntax surfaces as Conversion; ParseInt is kept for numbers that fail to
        // parse, as the Failures test shows.
        EXPECT_EQ(c.error().kind(), TdsError::Kind::Conversion);
        EXPECT_EQ(c.error().display().find("sekrit"), std::string::npos);
    }
}

// These strings split into pairs without trouble; it is the meaning of a value, or a clash of two
// keys, that gets them refused. The check is on display(), the text likely to end up in a log.
TEST(Config, RefusedValuesAreNeverEchoed) {
    for (const char* text : {"server=a,sekrit", "server=a,1,sekrit", "packet size=sekrit", "encrypt=sekrit",
                             "integrated security=sekrit", "trustservercertificate=sekrit",
                             "trustservercertificate=true;trustservercertificateca=/sekrit.pem",
                             "connect timeout=sekrit", "command timeout=sekrit"}) {
        SCOPED_TRACE(text);
        auto c = config_from_ado_string(text);
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().display().find("sekrit"), std::string::npos) << c.error().display();
    }
}

TEST(Config, ServerForms) {
    struct Case {
        const char* text;
        const char* host;  // config_host
        // Empty when the text names no port. The config keeps that apart from a written port, and
        // config_addr fills in the default.
        std::optional<std::uint16_t> port;
        std::optional<std::string> instance;
        // A written port wins. Without one the address uses 1434 if an instance is named and 1433
        // if not, so (local)\SQLEXPRESS gives localhost:1434 while h\inst with +80 gives h:80.
        const char* addr;
    };
    // The tcp: prefix is removed only in lower case, so TCP:x stays whole as the host name. Both
    // "." and "(local)" mean localhost, a part after a second backslash is dropped, and server
    // takes precedence over data source when both are given.
    const Case cases[] = {
        {"server=tcp:db.corp,1444;database=d", "db.corp", 1444, std::nullopt, "db.corp:1444"},
        {"SERVER=(local)\\SQLEXPRESS", "localhost", std::nullopt, "SQLEXPRESS", "localhost:1434"},
        {"server=.;data source=other", "localhost", std::nullopt, std::nullopt, "localhost:1433"},
        {"data source=h\\inst\\ignored,+80", "h", 80, "inst", "h:80"},
        {"", "localhost", std::nullopt, std::nullopt, "localhost:1433"},
        {"server=TCP:x", "TCP:x", std::nullopt, std::nullopt, "TCP:x:1433"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cfg = config_from_ado_string(c.text);
        ASSERT_TRUE(cfg.has_value()) << cfg.error().display();
        EXPECT_EQ(config_host(*cfg), c.host);
        EXPECT_EQ(cfg->port, c.port);
        EXPECT_EQ(cfg->instance_name, c.instance);
        EXPECT_EQ(config_addr(*cfg), c.addr);
        // None of the cases sets encrypt, so each must show the default level.
        EXPECT_EQ(cfg->encryption, EncryptionLevel::Off);
    }
    // Leaving out user and password is no error: the method is still SqlServer, with both fields
    // empty.
    auto d = config_from_ado_string("server=tcp:db.corp,1444;database=d");
    EXPECT_EQ(d->database, "d");
    auto* auth = std::get_if<tds::AuthMethod::SqlServer>(&d->auth.value);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->user, "");
    EXPECT_EQ(auth->password, "");
}

// Separates the two error kinds: a wrong shape or a bad boolean is Conversion, a bad number is
// ParseInt.
TEST(Config, Failures) {
    struct Case {
        const char* text;
        TdsError::Kind kind;
        const char* display;  // "" = only check the kind
    };
    // The numeric limits are probed one step past the end: 65536 for a 16-bit port and 4294967296
    // for a 32-bit packet size. The word DANGER_PLAINTEXT must match in exact case, unlike the
    // booleans, so its lower-case form is refused.
    const Case cases[] = {
        {"server=a,1,2", TdsError::Kind::Conversion, "Conversion error: Server value faulty."},
        {"server=a,-80", TdsError::Kind::ParseInt, ""},
        {"server=a,", TdsError::Kind::ParseInt, ""},
        {"server=a,+", TdsError::Kind::ParseInt, ""},
        {"server=a,65536", TdsError::Kind::ParseInt, ""},
        {"packet size=4294967296", TdsError::Kind::ParseInt, ""},
        {"integrated security=maybe", TdsError::Kind::Conversion, "Conversion error: Connection string: Not a valid boolean"},
        {"encrypt=danger_plaintext", TdsError::Kind::Conversion, "Conversion error: Connection string: Not a valid boolean"},
        {"trustservercertificate=ja", TdsError::Kind::Conversion, ""},
        {"trustservercertificate=true;trustservercertificateca=/x.pem", TdsError::Kind::Conversion, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cfg = config_from_ado_string(c.text);
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().kind(), c.kind);
        if (*c.display) {
            EXPECT_EQ(cfg.error().display(), c.display);
        }
    }
    // The ParseInt kind keeps its cause. Nothing after the comma is Empty, a minus sign is an
    // invalid digit rather than a negative number, and a value past the maximum is PosOverflow.
    EXPECT_EQ(config_from_ado_string("server=a,").error().parse_int_kind(), tds::ParseIntKind::Empty);
    EXPECT_EQ(config_from_ado_string("server=a,-80").error().parse_int_kind(), tds::ParseIntKind::InvalidDigit);
    EXPECT_EQ(config_from_ado_string("packet size=4294967296").error().parse_int_kind(),
              tds::ParseIntKind::PosOverflow);
}

// Two settings pick the method. Integrated security without a user gives Integrated, with a user
// it gives Windows, and without integrated security the result is SqlServer.
TEST(Config, Credentials) {
    auto integrated = config_from_ado_string("integrated security=SsPi");
    EXPECT_TRUE(std::holds_alternative<tds::AuthMethod::Integrated>(integrated->auth.value));
    // Also covers the key spelled without its space and a value with blanks around it.
    auto yes = config_from_ado_string("integratedsecurity= yes ");
    EXPECT_TRUE(std::holds_alternative<tds::AuthMethod::Integrated>(yes->auth.value));
    // The user is split at the backslash, so CORP\alice becomes domain CORP and user alice.
    auto windows = config_from_ado_string("integrated security=sspi;user id=CORP\\alice;password=pw");
    auto* w = std::get_if<tds::AuthMethod::Windows>(&windows->auth.value);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->domain, "CORP");
    EXPECT_EQ(w->user, "alice");
    EXPECT_EQ(w->password, "pw");
    auto nodomain = config_from_ado_string("integrated security=true;uid=bob");
    auto* nd = std::get_if<tds::AuthMethod::Windows>(&nodomain->auth.value);
    ASSERT_NE(nd, nullptr);
    // Without a backslash the domain is absent rather than an empty string.
    EXPECT_EQ(nd->domain, std::nullopt);
    EXPECT_EQ(nd->password, "");
    auto sql = config_from_ado_string("username=u;pwd=p;integrated security=false");
    auto* s = std::get_if<tds::AuthMethod::SqlServer>(&sql->auth.value);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->user, "u");
    EXPECT_EQ(s->password, "p");
    // The debug text must not show the password. The search includes the quotes because a bare p
    // could match a letter of some field name.
    EXPECT_EQ(config_debug(*sql).find("\"p\""), std::string::npos);
}

TEST(Config, FlagsAndSizes) {
    struct Case {
        const char* text;
        EncryptionLevel encryption;
        bool readonly;
        std::string_view trust;
    };
    // ReadOnly is matched in exact case, so readonly leaves the flag false. The spelling
    // "application intent" with a space is not a known key and is ignored, which also leaves the
    // flag false.
    const Case cases[] = {
        {"encrypt=true", EncryptionLevel::Required, false, "default"},
        {"encrypt=no", EncryptionLevel::Off, false, "default"},
        {"encrypt=DANGER_PLAINTEXT", EncryptionLevel::NotSupported, false, "default"},
        {"applicationintent=readonly", EncryptionLevel::Off, false, "default"},
        {"applicationintent=ReadOnly", EncryptionLevel::Off, true, "default"},
        {"application intent=ReadOnly", EncryptionLevel::Off, false, "default"},
        {"trustservercertificate=TRUE", EncryptionLevel::Off, false, "trust_all"},
        {"trustservercertificateca=/etc/ca.pem", EncryptionLevel::Off, false, "ca_certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cfg = config_from_ado_string(c.text);
        ASSERT_TRUE(cfg.has_value()) << cfg.error().display();
        EXPECT_EQ(cfg->encryption, c.encryption);
        EXPECT_EQ(cfg->readonly, c.readonly);
        EXPECT_EQ(trust_mode_name(cfg->trust), c.trust);
    }
    EXPECT_EQ(config_from_ado_string("packet size=8192")->packet_size, 8192u);
    EXPECT_EQ(config_from_ado_string("PacketSize=512")->packet_size, 512u);
    EXPECT_EQ(config_from_ado_string("connect timeout=3")->timeouts.connect, std::chrono::seconds(3));
    // std::get throws if another trust mode is held, so this line checks the mode as well as the
    // path.
    EXPECT_EQ(std::get<TrustCaCertificate>(config_from_ado_string("trustservercertificateca=/a.crt")->trust).path,
              "/a.crt");
    EXPECT_EQ(config_from_ado_string("application name=app;database=db")->application_name, "app");
}

// What the README's table of connection-string keys promises: the defaults, every spelling of a
// key (in any letter case), and that other keys are ignored.
TEST(Config, DocumentedKeysAndDefaults) {
    auto none = config_from_ado_string("");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->encryption, EncryptionLevel::Off);  // login-only encryption
    EXPECT_EQ(trust_mode_name(none->trust), "default");
    EXPECT_EQ(none->timeouts.connect, std::chrono::seconds(15));
    EXPECT_EQ(none->timeouts.io, std::chrono::seconds(300));
    // The config leaves the size unset instead of filling in a number, so code that uses it can
    // tell "not asked for" from a chosen size.
    EXPECT_EQ(none->packet_size, std::nullopt);
    EXPECT_FALSE(none->readonly);
    EXPECT_EQ(config_host(*none), "localhost");
    // config_port supplies the default, while the port field itself stays empty when none is
    // written.
    EXPECT_EQ(config_port(*none), 1433);
    EXPECT_EQ(config_from_ado_string("encrypt=false")->encryption, none->encryption);

    for (const char* key : {"Server", "DATA SOURCE"}) {
        EXPECT_EQ(config_host(*config_from_ado_string(std::string(key) + "=h,1500")), "h") << key;
    }
    for (const char* key : {"UID", "username", "user", "User Id"}) {
        auto cfg = config_from_ado_string(std::string(key) + "=u;PWD=p");
        ASSERT_TRUE(cfg.has_value()) << key;
        const auto* auth = std::get_if<tds::AuthMethod::SqlServer>(&cfg->auth.value);
        ASSERT_NE(auth, nullptr) << key;
        EXPECT_EQ(auth->user, "u") << key;
        EXPECT_EQ(auth->password, "p") << key;
    }
    for (const char* key : {"Database", "initial catalog", "DatabaseName"}) {
        EXPECT_EQ(config_from_ado_string(std::string(key) + "=d")->database, "d") << key;
    }
    for (const char* key : {"Application Name", "applicationname"}) {
        EXPECT_EQ(config_from_ado_string(std::string(key) + "=a")->application_name, "a") << key;
    }
    for (const char* key : {"Packet Size", "packetsize", "PACKET_SIZE"}) {
        EXPECT_EQ(config_from_ado_string(std::string(key) + "=8192")->packet_size, 8192u) << key;
    }
    for (const char* key : {"Connect Timeout", "connection timeout", "Timeout"}) {
        EXPECT_EQ(config_from_ado_string(std::string(key) + "=7")->timeouts.connect, std::chrono::seconds(7)) << key;
    }
    // Zero is accepted and stored as zero; it does not fall back to the 300 second default.
    EXPECT_EQ(config_from_ado_string("Command Timeout=0")->timeouts.io, std::chrono::seconds(0));
    for (const char* key : {"Integrated Security", "integratedsecurity"}) {
        EXPECT_TRUE(std::holds_alternative<tds::AuthMethod::Integrated>(
            config_from_ado_string(std::string(key) + "=SSPI")->auth.value))
            << key;
    }
    EXPECT_EQ(config_from_ado_string("Encrypt=Yes")->encryption, EncryptionLevel::Required);
    EXPECT_EQ(trust_mode_name(config_from_ado_string("TrustServerCertificate=yes")->trust), "trust_all");

    auto plain = config_from_ado_string("server=h;user id=u;password=p");
    // The unknown keys sit between the known ones, so skipping one must not disturb the pairs
    // after it.
    auto extra = config_from_ado_string("server=h;Max Pool Size=5;user id=u;foo=bar;password=p;Pooling=false");
    ASSERT_TRUE(extra.has_value());
    // Comparing the debug texts covers the fields that config_debug prints in one step.
    EXPECT_EQ(config_debug(*extra), config_debug(*plain));
}

}  // namespace
}  // namespace quorvel::tds_client::client
