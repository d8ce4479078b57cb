/*
 * Runs the client side of an NTLM login over GSS-API. A client comes from current_user or
 * with_identity, which acquire a credential and then import the server's service name. The caller
 * feeds server tokens to initialize_context and sends back the tokens it returns, until complete()
 * is true. Credential, target name and security context share one State, whose destructor releases
 * them, so a factory that returns early cleans up through it. GSS-API status codes become readable
 * text in failure().
 */
#include "tds_client/client/auth.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <format>

namespace quorvel::tds_client::client {

namespace {

// The array is static because the returned descriptor holds a bare pointer to it; a local array
// would be gone by the time GSS-API read it.
gss_OID_desc ntlm_oid() {
    // DER body of 1.3.6.1.4.1.311.2.2.10
    static unsigned char bytes[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
    return gss_OID_desc{sizeof bytes, bytes};
}

// One status code can stand for several messages: gss_display_status updates `context` on each
// call and leaves it zero after the last. The pieces are joined with "; ". If a call fails, the
// result is what was gathered so far, possibly the empty text.
std::string status_text(OM_uint32 status, int type, const gss_OID mech) {
    std::string text;
    OM_uint32 context = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
        if (gss_display_status(&minor, status, type, mech, &context, &buf) != GSS_S_COMPLETE) break;
        if (!text.empty()) text += "; ";
        text.append(static_cast<const char*>(buf.value), buf.length);
        // GSS-API allocated this buffer, so it is released on each round, after its text has been
        // copied.
        gss_release_buffer(&minor, &buf);
    } while (context != 0);
    return text;
}

// Builds the message from the major status in hex, then its text, then the mechanism's own text
// for a non-zero minor status.
SecurityFailure failure(std::string_view name, OM_uint32 major, OM_uint32 minor) {
    gss_OID_desc mech = ntlm_oid();
    std::string text = std::format("{} failed with GSS-API status 0x{:x}", name, major);
    std::string detail = status_text(major, GSS_C_GSS_CODE, &mech);
    if (minor != 0) {
        const std::string m = status_text(minor, GSS_C_MECH_CODE, &mech);
        if (!m.empty()) detail += (detail.empty() ? "" : "; ") + m;
    }
    if (!detail.empty()) text += ": " + detail;
    // GSS_ROUTINE_ERROR masks out the calling-error and supplementary bits, which would otherwise
    // defeat the comparison.
    if (GSS_ROUTINE_ERROR(major) == GSS_S_BAD_MECH || GSS_ROUTINE_ERROR(major) == GSS_S_UNAVAILABLE)
        text += " (the NTLM GSS-API mechanism 1.3.6.1.4.1.311.2.2.10 is not available: install gss-ntlmssp)";
    return SecurityFailure{std::move(text)};
}

}  // namespace

struct GssClient::State {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_name_t target = GSS_C_NO_NAME;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    bool complete = false;
    // Each handle is checked first because a State may be destroyed half filled, for example with
    // a credential but no target when the name import failed.
    ~State() {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
        if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    }
};

GssClient::GssClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and the destructor are defaulted here, not in the header, because unique_ptr
// needs the complete State to delete it. A moved-from client holds no State, so complete() and
// initialize_context must not be called on it.
GssClient::GssClient(GssClient&&) noexcept = default;
GssClient& GssClient::operator=(GssClient&&) noexcept = default;
GssClient::~GssClient() = default;
bool GssClient::complete() const noexcept { return state_->complete; }

std::string service_principal_name(std::string_view host, std::uint16_t port) {
    return std::format("MSSQLSvc/{}:{}", host, port);
}

namespace {

// For example, "MSSQLSvc/db1:1433" splits at the slash into "MSSQLSvc" and "db1:1433", loses the
// port and is imported as "MSSQLSvc@db1". The caller owns the returned name and must release it;
// both factories hand it to State.
std::expected<gss_name_t, SecurityFailure> import_target(std::string_view spn) {
    // "MSSQLSvc/host:port" becomes the host-based service name "MSSQLSvc@host".
    std::string service = "MSSQLSvc";
    std::string host(spn);
    if (auto slash = host.find('/'); slash != std::string::npos) {
        service = host.substr(0, slash);
        host = host.substr(slash + 1);
    }
    if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    std::string text = service + "@" + host;
    gss_buffer_desc buf{text.size(), text.data()};
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_import_name(&minor, &buf, GSS_C_NT_HOSTBASED_SERVICE, &name);
    if (GSS_ERROR(major)) return std::unexpected(failure("gss_import_name", major, minor));
    return name;
}

}  // namespace

std::expected<GssClient, SecurityFailure> GssClient::current_user(std::string_view spn) {
    auto st = std::make_unique<State>();
    gss_OID_desc mech = ntlm_oid();
    gss_OID_set_desc mechs{1, &mech};
    OM_uint32 minor = 0;
    // GSS_C_NO_NAME asks for the default identity. The credential is written straight into State,
    // so the returns below release it.
    const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                             &st->cred, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        auto f = failure("gss_acquire_cred", major, minor);
        f.message += " (no NTLM credentials for the current user: set NTLM_USER_FILE or configure winbind)";
        return std::unexpected(std::move(f));
    }
    auto target = import_target(spn);
    if (!target) return std::unexpected(target.error());
    st->target = *target;
    return GssClient(std::move(st));
}

std::expected<GssClient, SecurityFailure> GssClient::with_identity(std::string_view spn, std::string_view user,
                                                                   std::optional<std::string_view> domain,
                                                                   std::string_view password) {
    auto st = std::make_unique<State>();
    // An absent and an empty domain both give the bare user name; otherwise "CORP" and "ann" give
    // "CORP\ann".
    std::string principal = domain && !domain->empty() ? std::format("{}\\{}", *domain, user) : std::string(user);
    gss_buffer_desc name_buf{principal.size(), principal.data()};
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    OM_uint32 major = gss_import_name(&minor, &name_buf, GSS_C_NT_USER_NAME, &name);
    if (GSS_ERROR(major)) return std::unexpected(failure("gss_import_name", major, minor));
    std::string secret(password);
    gss_buffer_desc pw{secret.size(), secret.data()};
    gss_OID_desc mech = ntlm_oid();
    gss_OID_set_desc mechs{1, &mech};
    major = gss_acquire_cred_with_password(&minor, name, &pw, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &st->cred,
                                           nullptr, nullptr);
    // The name is released before the status is checked, so success and failure both free it. The
    // separate `ignored` keeps the release from overwriting `minor`, which failure() still needs.
    OM_uint32 ignored = 0;
    gss_release_name(&ignored, &name);
    std::fill(secret.begin(), secret.end(), '\0');
    if (GSS_ERROR(major)) return std::unexpected(failure("gss_acquire_cred_with_password", major, minor));
    auto target = import_target(spn);
    if (!target) return std::unexpected(target.error());
    st->target = *target;
    return GssClient(std::move(st));
}

// Passing the address of the stored context lets the first call create it and later calls continue
// it. An error return leaves the completion flag as it was.
std::expected<std::optional<std::vector<std::uint8_t>>, SecurityFailure>
GssClient::initialize_context(std::optional<std::span<const std::uint8_t>> input) {
    gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
    if (input) {
        in.length = input->size();
        // gss_buffer_desc has no const form; the token is an input and is not written through this
        // pointer.
        in.value = const_cast<std::uint8_t*>(input->data());
    }
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    gss_OID_desc mech = ntlm_oid();
    OM_uint32 minor = 0;
    const OM_uint32 flags = GSS_C_DELEG_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG |
                            GSS_C_INTEG_FLAG;
    const OM_uint32 major =
        gss_init_sec_context(&minor, state_->cred, &state_->context, state_->target, &mech, flags,
                             GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, input ? &in : GSS_C_NO_BUFFER, nullptr,
                             &out, nullptr, nullptr);
    OM_uint32 ignored = 0;
    if (GSS_ERROR(major)) {
        if (out.value != nullptr) gss_release_buffer(&ignored, &out);
        return std::unexpected(failure("gss_init_sec_context", major, minor));
    }
    // Success and "continue needed" both pass the error check above; the supplementary bit tells
    // them apart.
    state_->complete = (major & GSS_S_CONTINUE_NEEDED) == 0;
    // No output is a normal end when the context is complete. When it still wants another round,
    // there is nothing to send that would make the server answer, so it is an error.
    if (out.length == 0) {
        if (out.value != nullptr) gss_release_buffer(&ignored, &out);
        if (!state_->complete)
            return std::unexpected(
                SecurityFailure{"gss_init_sec_context requested continuation without a token"});
        return std::optional<std::vector<std::uint8_t>>{};
    }
    // The token is copied into a vector because the GSS-API buffer has to go back to the library.
    std::vector<std::uint8_t> token(static_cast<const std::uint8_t*>(out.value),
                                    static_cast<const std::uint8_t*>(out.value) + out.length);
    gss_release_buffer(&ignored, &out);
    return std::optional<std::vector<std::uint8_t>>(std::move(token));
}

}  // namespace quorvel::tds_client::client
