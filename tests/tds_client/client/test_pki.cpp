/*
 * Makes short-lived X.509 certificates and EC keys with OpenSSL and hands them out as PEM text, so
 * callers hold no OpenSSL objects. A certificate starts from a shared base holding serial,
 * validity, key and subject, then gets its issuer and extensions, and is signed last because the
 * signature covers everything before it. A leaf parses its CA back from PEM to obtain the issuer
 * name and signing key. Apart from a running serial number, calls share no state.
 */
#include "tds_client/client/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quorvel::tds_client::client::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A fresh P-256 key on each call, so two certificates with the same common name still differ in
// key.
Key new_key() {
    return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the bytes are copied before BIO_free.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string to_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

Cert cert_from_pem(const std::string& pem) {
    // The BIO reads the string's bytes in place, so it must not outlive `pem`; it is freed before
    // returning.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Text that does not parse gives null, and the returned holder is then empty.
    X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return Cert(c, &X509_free);
}

Key key_from_pem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return Key(k, &EVP_PKEY_free);
}

void add_ext(X509* issuer, X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Gives the extension code both certificates. A value such as "hash" is computed from the
    // subject's public key, so the key must be set on `cert` before this call.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    // Position -1 appends. The certificate keeps its own copy, which is why `ext` is freed
    // afterwards.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Incremented before use, so the first certificate gets serial 1001 and later ones in the process
// get distinct serials. It is not synchronised between threads.
long serial_counter = 1000;

Cert base_cert(EVP_PKEY* key, const std::string& cn) {
    Cert cert(X509_new(), &X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_counter);
    // Starts an hour in the past, so a small clock difference does not make the certificate not
    // yet valid; it ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    return cert;
}

}  // namespace

Pem make_ca(const std::string& common_name) {
    Key key = new_key();
    Cert cert = base_cert(key.get(), common_name);
    // A root names itself as issuer, and its extensions use the same certificate as issuer and
    // subject.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return Pem{to_pem(cert.get()), to_pem(key.get())};
}

Pem make_leaf(const Pem* ca, const std::string& common_name, const std::vector<std::string>& dns_names,
              const std::vector<std::string>& ip_names) {
    Key key = new_key();
    Cert cert = base_cert(key.get(), common_name);
    // Declared outside the branch because `issuer` points into `ca_cert` and the signing below
    // needs `ca_key`.
    Cert ca_cert(nullptr, &X509_free);
    Key ca_key(nullptr, &EVP_PKEY_free);
    if (ca != nullptr) {
        ca_cert = cert_from_pem(ca->cert);
        ca_key = key_from_pem(ca->key);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
    } else {
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    }
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& i : ip_names) san += (san.empty() ? "" : ",") + ("IP:" + i);
    X509* issuer = ca != nullptr ? ca_cert.get() : cert.get();
    add_ext(issuer, cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    if (!san.empty()) add_ext(issuer, cert.get(), NID_subject_alt_name, san);
    add_ext(issuer, cert.get(), NID_ext_key_usage, "serverAuth");
    // Signed with the CA's key when there is one, otherwise with the leaf's own. The returned key
    // is the leaf's in both cases.
    X509_sign(cert.get(), ca != nullptr ? ca_key.get() : key.get(), EVP_sha256());
    return Pem{to_pem(cert.get()), to_pem(key.get())};
}

std::string pem_to_der(const std::string& cert_pem) {
    Cert cert = cert_from_pem(cert_pem);
    unsigned char* out = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, so it is copied and then
    // released with OPENSSL_free.
    const int n = i2d_X509(cert.get(), &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return der;
}

}  // namespace quorvel::tds_client::client::testing
