/*
 * Opens a database connection, logs in and runs statements on it. open_client finds the address
 * and opens the socket; TdsClient::connect wraps it in a connection and lets a short-lived Login
 * go through PRELOGIN, the TLS handshake and LOGIN7, each step relying on the server's earlier
 * answer. One connect deadline covers the whole path. Requests share a single packet stream, so
 * simple_query and execute first drain what an earlier reply left, and cancel brings the stream
 * back to a point where the next request can start. Expected failures travel as error values.
 */
#include "tds_client/client/client.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tds_client/client/auth.hpp"
#include "tds_client/client/bulk.hpp"
#include "tds_client/client/net.hpp"
#include "tds_client/client/observability/telemetry.hpp"
#include "tds_client/tds/codec/pre_login.hpp"
#include "tds_client/tds/codec/rpc_request.hpp"

namespace quorvel::tds_client::client {

namespace {

using tds::EncryptionLevel;
using Clock = telemetry::Clock;
using Expected = std::expected<void, TdsError>;

// Caps the payload of the whole PRELOGIN answer, added up over its packets.
constexpr std::size_t kMaxPreloginAnswer = 65536;

TdsError security_error(const SecurityFailure& f) { return TdsError::io(tds::IoKind::Other, f.message); }

// Searches for the dot after the last slash only, so a dot in a directory name does not count:
// /etc/ca.d/root gives an empty string, and /etc/ca.d/Root.PEM gives pem.
std::string lower_extension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot + 1);
    // The detour through unsigned char is needed because std::tolower is undefined for negative
    // values, which a plain char can hold.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The file's bytes, or nothing when it cannot be read. A read error (a directory, EIO) makes the
// stream buffer throw; it must end as an error value here, not escape.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) return std::nullopt;
        std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
        // Without this check, a file whose reading broke off could pass for a complete one.
        if (in.bad()) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Trust settings from the configuration; emits the trust event first.
std::expected<TlsSettings, TdsError> tls_settings(const TdsConfig& config, const telemetry::Span& span) {
    TlsSettings settings;
    // In this mode neither the certificate nor the host name has to match, and no server name is
    // sent in the handshake.
    if (std::holds_alternative<TrustAll>(config.trust)) {
        telemetry::tls_trust_config(span, "trust_all", false);
        settings.accept_invalid_certs = true;
        settings.accept_invalid_hostnames = true;
        settings.use_sni = false;
        return settings;
    }
    if (auto* ca = std::get_if<TrustCaCertificate>(&config.trust)) {
        telemetry::tls_trust_config(span, "ca_certificate", true);
        // The file is read before its extension is looked at, so a file that cannot be read gives
        // InvalidData even if its extension is unsupported too.
        auto bytes = read_whole_file(ca->path);
        if (!bytes)
            return std::unexpected(TdsError::io(tds::IoKind::InvalidData, "Could not read provided CA certificate!"));
        const std::string ext = lower_extension(ca->path);
        // Just a starting state: both accepted branches overwrite it before it is looked at, and
        // the third returns.
        std::expected<Certificate, std::string> cert = std::unexpected(std::string());
        // The extension alone picks the parser, and crt is taken as PEM, so a DER certificate has
        // to be named .der.
        if (ext == "pem" || ext == "crt") {
            cert = certificate_from_pem(*bytes);
        } else if (ext == "der") {
            cert = certificate_from_der(*bytes);
        } else {
            return std::unexpected(TdsError::io(
                tds::IoKind::InvalidInput,
                "Provided CA certificate with unsupported file-extension! Supported types are pem, crt and der."));
        }
        if (!cert) return std::unexpected(TdsError::tls(cert.error()));
        // Added as an extra root while the checks on certificate and host name keep their default
        // settings.
        settings.extra_roots.push_back(std::move(*cert));
        return settings;
    }
    telemetry::tls_trust_config(span, "default", true);
    return settings;
}

// Carries one login from PRELOGIN to the final DONE. It keeps references to the configuration and
// the connection, so both must outlive it; connect holds all three in the same coroutine.
class Login {
public:
    Login(TdsConfig& config, TdsConnection& connection, const telemetry::Span& parent)
        : config_(config), conn_(connection), parent_(parent) {}

    // The order is fixed by what each step needs: the level comes from the server's PRELOGIN
    // answer, the handshake depends on the level, and the login needs both the level and that same
    // answer.
    asio::awaitable<Expected> run() {
        const bool fed_auth = std::holds_alternative<tds::AuthMethod::AadToken>(config_.auth.value);
        auto server = co_await prelogin(fed_auth);
        if (!server) co_return std::unexpected(server.error());
        auto level = tds::negotiate_encryption(*server, config_.encryption);
        if (!level) co_return std::unexpected(level.error());
        negotiated_ = *level;
        if (auto r = co_await tls_step(); !r) co_return r;
        co_return co_await login(*server);
    }

    EncryptionLevel negotiated() const { return negotiated_; }

private:
    // Adds timing and telemetry around exchange_prelogin and passes its result on unchanged, so
    // each start event is followed by a completed or a failed one. tls_step and login are built
    // the same way.
    asio::awaitable<std::expected<tds::PreloginMessage, TdsError>> prelogin(bool fed_auth) {
        const auto start = Clock::now();
        const auto requested = tds::encryption_level_name(config_.encryption);
        telemetry::prelogin_start(parent_, requested, fed_auth);
        auto result = co_await exchange_prelogin(fed_auth);
        if (!result) {
            telemetry::prelogin_failed(parent_, telemetry::elapsed_ms(start), result.error().category());
            co_return result;
        }
        telemetry::prelogin_completed(parent_, telemetry::elapsed_ms(start),
                                      tds::encryption_level_name(result->encryption), result->fed_auth_required);
        co_return result;
    }

    asio::awaitable<std::expected<tds::PreloginMessage, TdsError>> exchange_prelogin(bool fed_auth) {
        tds::PreloginMessage record = tds::PreloginMessage::make();
        record.encryption = config_.encryption;
        record.fed_auth_required = fed_auth;
        std::vector<std::uint8_t> payload;
        tds::encode_prelogin(record, payload);
        auto header = tds::PacketHeader::pre_login(conn_.context().next_packet_id());
        if (auto r = co_await conn_.send_message(header, payload); !r) co_return std::unexpected(r.error());
        std::vector<std::uint8_t> answer;
        for (;;) {
            auto packet = co_await conn_.next_packet();
            if (!packet) co_return std::unexpected(packet.error());
            // The end of the packets closes the answer just as an end-of-message status does, and
            // what has arrived goes to the decoder.
            if (!*packet) break;
            // A PRELOGIN answer is a few dozen bytes; a server that keeps sending must not make
            // the client buffer without end.
            if (answer.size() + (*packet)->payload.size() > kMaxPreloginAnswer)
                co_return std::unexpected(TdsError::protocol(
                    std::format("PRELOGIN answer longer than {} bytes", kMaxPreloginAnswer)));
            answer.insert(answer.end(), (*packet)->payload.begin(), (*packet)->payload.end());
            if ((*packet)->header.status == tds::PacketStatus::EndOfMessage) break;
        }
        co_return tds::decode_prelogin(answer);
    }

    asio::awaitable<Expected> tls_step() {
        const auto start = Clock::now();
        const auto level = tds::encryption_level_name(negotiated_);
        const auto span = telemetry::tls_span(parent_, level);
        telemetry::tls_start(span, level);
        // Only NotSupported skips the handshake. Off still goes through it, because the login
        // packet is sent encrypted and TLS is dropped afterwards in login_steps.
        if (negotiated_ == EncryptionLevel::NotSupported) {
            telemetry::tls_completed(span, telemetry::elapsed_ms(start), level, false);
            co_return Expected{};
        }
        auto r = co_await handshake(span);
        if (!r) {
            telemetry::tls_failed(span, telemetry::elapsed_ms(start), level, r.error().category());
            co_return r;
        }
        telemetry::tls_completed(span, telemetry::elapsed_ms(start), level, true);
        co_return Expected{};
    }

    asio::awaitable<Expected> handshake(const telemetry::Span& span) {
        auto settings = tls_settings(config_, span);
        // Settings that cannot be built, for example from an unreadable CA file, end the login
        // here, before any handshake bytes are sent.
        if (!settings) co_return std::unexpected(settings.error());
        auto session = TlsSession::create(std::move(*settings), config_host(config_));
        if (!session) co_return std::unexpected(TdsError::tls(session.error()));
        if (auto r = co_await conn_.channel().start_tls(std::move(*session)); !r) co_return r;
        conn_.reset_transport();
        co_return Expected{};
    }

    asio::awaitable<Expected> login(const tds::PreloginMessage& server) {
        const auto start = Clock::now();
        const auto level = tds::encryption_level_name(negotiated_);
        const auto method = config_.auth.name();
        const auto span = telemetry::login_span(parent_, method, level);
        telemetry::login_start(span, level, method);
        auto r = co_await login_steps(server, span);
        if (!r) {
            telemetry::login_failed(span, telemetry::elapsed_ms(start), level, method, r.error().category());
            co_return r;
        }
        telemetry::login_completed(span, telemetry::elapsed_ms(start), level, method);
        co_return Expected{};
    }

    // Fills in the LOGIN7 record, sends it, answers the SSPI challenge when there is one, and then
    // leaves the verdict to read_login_reply.
    asio::awaitable<Expected> login_steps(const tds::PreloginMessage& server, const telemetry::Span& span) {
        tds::LoginMessage record;
        // Options that are not configured keep the values LoginMessage starts with.
        if (config_.packet_size) record.packet_size = *config_.packet_size;
        if (config_.database) record.db_name = *config_.database;
        if (config_.host) record.server_name = *config_.host;
        if (config_.application_name) record.app_name = *config_.application_name;
        record.readonly(config_.readonly);

        // Filled for Windows and Integrated logins only. Whether it is set later decides if an
        // SSPI round trip follows the login packet.
        std::optional<GssClient> sspi;
        const auto& auth = config_.auth.value;
        if (auto* sql = std::get_if<tds::AuthMethod::SqlServer>(&auth)) {
            record.username = sql->user;
            record.password = sql->password;
        } else if (auto* win = std::get_if<tds::AuthMethod::Windows>(&auth)) {
            auto client = GssClient::with_identity(conn_.context().spn, win->user,
                                                   win->domain ? std::optional<std::string_view>(*win->domain)
                                                               : std::nullopt,
                                                   win->password);
            if (!client) co_return std::unexpected(security_error(client.error()));
            sspi.emplace(std::move(*client));
        } else if (std::holds_alternative<tds::AuthMethod::Integrated>(auth)) {
            auto client = GssClient::current_user(conn_.context().spn);
            if (!client) co_return std::unexpected(security_error(client.error()));
            sspi.emplace(std::move(*client));
        } else if (auto* aad = std::get_if<tds::AuthMethod::AadToken>(&auth)) {
            // Hands back the fed_auth_required flag and the nonce from the server's PRELOGIN
            // answer, which is why this step needs that message.
            record.fed_auth_ext = tds::FedAuthExt{aad->token, server.fed_auth_required, server.nonce};
            record.option_flags_3 |= 0x10;
        }
        if (sspi) {
            // The first call has no server token to work on. What it produces travels inside the
            // LOGIN7 record, not in a packet of its own.
            auto first = sspi->initialize_context(std::nullopt);
            if (!first) co_return std::unexpected(security_error(first.error()));
            if (*first) record.integrated_security(std::move(**first));
        }

        std::vector<std::uint8_t> payload;
        // The record is moved into the encoder and must not be used after this line.
        if (auto e = tds::encode_login7(std::move(record), payload); !e) co_return std::unexpected(e.error());
        auto header = tds::PacketHeader::login(conn_.context().next_packet_id());
        if (auto r = co_await conn_.send_message(header, payload); !r) co_return r;
        std::fill(payload.begin(), payload.end(), 0);  // the password travelled in it

        // Has to sit between sending LOGIN7 and reading the reply. With Off, only the login packet
        // is encrypted: dropping TLS earlier would send the password in the clear, and dropping it
        // later would feed the server's plain reply to the TLS session.
        if (negotiated_ == EncryptionLevel::Off) {
            telemetry::tls_downgraded(span);
            conn_.drop_tls();
        }

        // Allows for exactly one challenge and one answer: the opening token went out in LOGIN7,
        // the challenge is read here, and the answer goes back before the final reply is read.
        if (sspi) {
            auto challenge = co_await read_sspi_token();
            if (!challenge) co_return std::unexpected(challenge.error());
            auto answer = sspi->initialize_context(*challenge);
            if (!answer) co_return std::unexpected(security_error(answer.error()));
            // The server is waiting for a token at this point, so having nothing to send is an
            // error rather than a finished exchange.
            if (!*answer)
                co_return std::unexpected(TdsError::protocol(
                    "the security package gave no answer to the server's SSPI token"));
            auto sspi_header = tds::PacketHeader::login(conn_.context().next_packet_id());
            if (auto r = co_await conn_.send_message(sspi_header, **answer); !r) co_return r;
        }
        co_return co_await read_login_reply();
    }

    // Returns at the first SSPI token. If the reply ends without one, the first server error
    // explains why and is preferred to the generic message; a refused login, for instance, brings
    // an error instead of a challenge.
    asio::awaitable<std::expected<std::vector<std::uint8_t>, TdsError>> read_sspi_token() {
        TokenStream tokens(conn_);
        std::optional<tds::TokenError> error;
        for (;;) {
            auto token = co_await tokens.next();
            if (!token) co_return std::unexpected(token.error());
            if (!*token) break;
            if (auto* s = (*token)->get_if<tds::SspiToken>()) co_return s->bytes;
            if (auto* e = (*token)->get_if<tds::TokenError>(); e != nullptr && !error) error = *e;
        }
        if (error) co_return std::unexpected(TdsError::server(*error));
        co_return std::unexpected(TdsError::protocol("Never got SSPI token."));
    }

    // Gathers errors, routing and the login acknowledgement as they come and judges them only at
    // DONE, because a single token does not tell how the login ended.
    asio::awaitable<Expected> read_login_reply() {
        TokenStream tokens(conn_);
        std::optional<tds::TokenError> error;
        std::optional<TdsError> routing;
        bool login_ack = false;
        for (;;) {
            auto token = co_await tokens.next();
            if (!token) co_return std::unexpected(token.error());
            if (!*token) co_return std::unexpected(TdsError::protocol("Never got DONE token."));
            const auto& t = **token;
            if (auto* e = t.get_if<tds::TokenError>()) {
                // Keeps the first error; later ones do not replace it.
                if (!error) error = *e;
            } else if (auto* env = t.get_if<tds::EnvChangeToken>()) {
                // Routing is handed back as an error value with the new host and port. Nothing
                // here connects to them, so that is up to the caller.
                if (auto* route = env->get_if<tds::EnvChangeToken::Routing>())
                    routing = TdsError::routing(route->host, route->port);
            } else if (t.get_if<tds::LoginAckToken>() != nullptr) {
                login_ack = true;
            } else if (t.get_if<tds::ReceivedToken::Done>() != nullptr) {
                // The order of these checks decides what is reported: a server error wins over
                // routing, and routing wins over a missing acknowledgement.
                if (error) co_return std::unexpected(TdsError::server(*error));
                if (routing) co_return std::unexpected(*routing);
                // A login reply without LOGINACK is no login, whatever DONE says.
                if (!login_ack)
                    co_return std::unexpected(TdsError::protocol("login reply ended without a LOGINACK token"));
                co_return Expected{};
            }
        }
    }

    TdsConfig& config_;
    TdsConnection& conn_;
    telemetry::Span parent_;
    // Holds this starting value until run has settled the level, so negotiated() is meaningful
    // only after that.
    EncryptionLevel negotiated_ = EncryptionLevel::NotSupported;
};

}  // namespace

TdsClient::TdsClient(std::unique_ptr<TdsConnection> connection) : connection_(std::move(connection)) {}
TdsClient::TdsClient(TdsClient&&) noexcept = default;
TdsClient& TdsClient::operator=(TdsClient&&) noexcept = default;
TdsClient::~TdsClient() = default;

asio::awaitable<std::expected<TdsClient, TdsError>> TdsClient::connect(TdsConfig config,
                                                                       asio::ip::tcp::socket socket) {
    const bool fed_auth = std::holds_alternative<tds::AuthMethod::AadToken>(config.auth.value);
    const auto requested = tds::encryption_level_name(config.encryption);
    const auto span = telemetry::connect_span(requested, fed_auth);
    const auto start = Clock::now();
    telemetry::setup_start(span, requested, fed_auth);

    // Kept on the heap so that its address does not change when the client is moved; streams are
    // built on a reference to it.
    auto connection = std::make_unique<TdsConnection>(Channel(std::move(socket), config.timeouts.io));
    // The token and the deadline are set before the first byte is exchanged, so they cover the
    // whole login.
    connection->channel().set_cancellation(config.cancellation);
    if (config.timeouts.connect.count() > 0)
        connection->channel().set_deadline(Clock::now() + config.timeouts.connect);
    // A named instance without a port was reached on the port the Browser gave: name that one.
    std::uint16_t spn_port = config_port(config);
    std::error_code ec;
    // If the peer cannot be determined, ec is set and the port from the configuration is kept.
    const auto peer = connection->channel().socket().remote_endpoint(ec);
    if (!ec && !config.port && config.instance_name) spn_port = peer.port();
    connection->context().spn = service_principal_name(config_host(config), spn_port);

    Login login(config, *connection, span);
    auto result = co_await login.run();
    if (!result) {
        telemetry::setup_failed(span, telemetry::elapsed_ms(start), result.error().category());
        connection->channel().close();
        co_return std::unexpected(result.error());
    }
    // The deadline belongs to the setup alone. Left in place, it would cut every later wait to 1
    // ms once it had passed. The cancellation token stays attached.
    connection->channel().set_deadline(std::nullopt);
    telemetry::setup_completed(span, telemetry::elapsed_ms(start), tds::encryption_level_name(login.negotiated()),
                               connection->context().packet_size());
    co_return TdsClient(std::move(connection));
}

asio::awaitable<std::expected<QueryStream, TdsError>> TdsClient::simple_query(std::string_view sql) {
    // What is left of an earlier reply has to go first, or it would be read as the answer to this
    // batch.
    if (auto r = co_await connection_->flush_unread_packets(); !r) co_return std::unexpected(r.error());
    if (auto r = co_await connection_->send_sql_batch(std::string(sql)); !r) co_return std::unexpected(r.error());
    // The stream works on this client's connection, so the client has to live at least as long. An
    // error met before the first result is returned by this call instead of by the stream.
    QueryStream stream(*connection_);
    if (auto r = co_await stream.read_ahead_to_first_result(); !r) co_return std::unexpected(r.error());
    co_return stream;
}

// Sends the statement as an sp_executesql call: first the text, then the list of parameter
// declarations, then the values under the declared names.
asio::awaitable<std::expected<ExecuteResult, TdsError>> TdsClient::execute(std::string_view sql,
                                                                           std::vector<tds::ColumnData> params) {
    if (auto r = co_await connection_->flush_unread_packets(); !r) co_return std::unexpected(r.error());
    tds::RpcRequest request;
    request.procedure = tds::kProcSpExecuteSql;
    request.transaction_descriptor = connection_->context().transaction_descriptor();
    std::string declarations;
    // Two parameters give "@P1 type,@P2 type", each with its own SQL type, and none give an empty
    // string. This must run before the loop below moves the values away.
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) declarations += ",";
        declarations += std::format("@P{} {}", i + 1, tds::sql_type_name_for_param(params[i]));
    }
    request.params.push_back(tds::RpcParam{"stmt", 0, tds::ColumnData::string(std::string(sql))});
    request.params.push_back(tds::RpcParam{"params", 0, tds::ColumnData::string(std::move(declarations))});
    // Counts from 1 like the declarations, since the server matches values to them by name.
    for (std::size_t i = 0; i < params.size(); ++i)
        request.params.push_back(tds::RpcParam{std::format("@P{}", i + 1), 0, std::move(params[i])});
    std::vector<std::uint8_t> payload;
    if (auto e = tds::encode_rpc_request(request, payload); !e) co_return std::unexpected(e.error());
    auto header = tds::PacketHeader::rpc(connection_->context().next_packet_id());
    if (auto r = co_await connection_->send_message(header, payload); !r) co_return std::unexpected(r.error());
    co_return co_await collect_execute_result(*connection_);
}

// Stops whatever is under way and reads up to the end of the server's answer, so that the
// connection can be used again. An unfinished bulk load is ended by its own message type, any
// other unread reply by an attention signal, and an idle connection needs nothing.
asio::awaitable<std::expected<void, TdsError>> TdsClient::cancel() {
    TdsConnection& conn = *connection_;
    // A broken connection cannot be brought back into step, so the error that broke it is returned
    // and nothing is sent.
    if (conn.broken()) co_return std::unexpected(*conn.broken_by());
    if (auto bulk = conn.open_bulk_message()) {
        // The BulkLoad message has whole packets on the wire but no end: IGNORE|EOM ends it, and
        // the server drops the load and answers with a single DONE.
        tds::PacketHeader header = tds::PacketHeader::bulk_load(*bulk);
        header.status = tds::PacketStatus::IgnoreEvent;
        if (auto r = co_await conn.send_framed_packet(header, {}); !r) co_return r;
        // Reached only when the closing packet was sent; the server's answer is read after that.
        conn.end_bulk_message();
        TokenStream tokens(conn);
        for (;;) {
            auto token = co_await tokens.next();
            if (!token) {
                if (token.error().kind() == TdsError::Kind::Server) break;  // the load's own refusal
                co_return std::unexpected(token.error());
            }
            if (!*token) break;
        }
        co_return std::expected<void, TdsError>{};
    }
    if (conn.flushed()) co_return std::expected<void, TdsError>{};  // nothing under way
    // The signal is a header with no payload.
    tds::PacketHeader header{tds::PacketType::AttentionSignal, tds::PacketStatus::EndOfMessage, 0, 0, 0, 0};
    if (auto r = co_await conn.send_framed_packet(header, {}); !r) co_return r;
    // The unread rest of the interrupted reply continues from a token boundary in the message
    // buffer; read token by token, message after message, up to the acknowledgement.
    for (;;) {
        TokenStream tokens(conn);
        for (;;) {
            auto token = co_await tokens.next();
            if (!token) {
                if (token.error().kind() == TdsError::Kind::Server) break;  // the interrupted reply's error
                co_return std::unexpected(token.error());
            }
            if (!*token) break;
            // A DONE without the attention bit still belongs to the interrupted reply. Stopping
            // there would leave the acknowledgement in the stream, where the next request would
            // take it for its own answer.
            if (auto* done = (*token)->done(); done != nullptr && done->has(tds::done_status::kAttention)) {
                co_return co_await conn.flush_unread_packets();
            }
        }
        // This message ended without the acknowledgement, so the connection is told to expect
        // another and reading goes on with a fresh TokenStream.
        conn.expect_reply();
    }
}

asio::awaitable<std::expected<TdsClient, TdsError>> open_client(TdsConfig config) {
    // One deadline for all steps: with a connect timeout of 15 s, 2 s for the address and 1 s for
    // TCP leave 12 s for the login. A timeout of zero or less means no deadline.
    const auto deadline = config.timeouts.connect.count() > 0
                              ? std::optional(Clock::now() + config.timeouts.connect)
                              : std::nullopt;
    auto address = co_await resolve_server_address(config);
    if (!address) co_return std::unexpected(address.error());
    // Time that has run out becomes 1 ms and not 0, because 0 is what is passed when there is no
    // limit.
    auto left = deadline ? std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()),
                                    std::chrono::milliseconds(1))
                         : std::chrono::milliseconds(0);
    auto socket = co_await open_tcp(*address, left);
    if (!socket) co_return std::unexpected(socket.error());
    // connect starts a deadline of its own from this field, so it gets the time that is left. The
    // minimum of 1 ms matters here too, since connect sets no deadline for 0.
    if (deadline)
        config.timeouts.connect = std::max(
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()),
            std::chrono::milliseconds(1));
    co_return co_await TdsClient::connect(std::move(config), std::move(*socket));
}

}  // namespace quorvel::tds_client::client
