#pragma once
// A throw-away PKI for TLS tests: a CA and leaf certificates with chosen names, as PEM texts.
#include <string>
#include <vector>

namespace quorvel::tds_client::client::testing {

struct Pem {
    std::string cert;
    std::string key;
};

Pem make_ca(const std::string& common_name);
// A leaf certificate signed by `ca` (or self-signed when `ca` is null) with DNS / IP names.
Pem make_leaf(const Pem* ca, const std::string& common_name, const std::vector<std::string>& dns_names,
              const std::vector<std::string>& ip_names);
std::string pem_to_der(const std::string& cert_pem);

}  // namespace quorvel::tds_client::client::testing
