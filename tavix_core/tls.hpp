#pragma once
// The one TLS client context of the process.
//
// Built once, on first use, from the CA bundle shipped with the program, so certificate
// checks never depend on whatever roots the operating system happens to hold. Every HTTPS
// request of the core (http.hpp) and the online-play WebSocket client use it: curl handles
// take its certificate store through CURLOPT_SSL_CTX_FUNCTION; a raw TLS socket does
// SSL_new(context()) + SSL_set_tlsext_host_name + SSL_set1_host. Nobody builds a context
// of their own.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace tavix::tls {

namespace fs = std::filesystem;

// Name of the bundle, its folder inside the packaged assets, and the development bundle
// (Debian's ca-certificates). The package build copies the development bundle to
// <assets>/ca/cacert.pem.
inline constexpr const char* NOME_BUNDLE = "cacert.pem";
inline constexpr const char* PASTA_CA = "ca";
inline constexpr const char* BUNDLE_DESENVOLVIMENTO = "/etc/ssl/certs/ca-certificates.crt";

// The CA bundle to trust, or none. Packaged build: <assets>/ca/cacert.pem, else
// <assets>/cacert.pem; otherwise (or when neither exists) the development bundle when it
// exists; else none. Never raises.
std::optional<fs::path> ca_bundle();

// The shared client context: peer verification required, host-name checking on, trust
// anchors the bundle of ca_bundle() alone (or the system's default store when there is
// none), the platform's default protocol versions and ciphers. Built on the first call,
// the same object afterwards; never freed.
SSL_CTX* context();

// "<n> raízes de <origin>" for a log line (n = -1 when it cannot be counted).
std::string describe();

// TLS self-test over a fixed list of hosts: log lines, the last one a conclusion.
std::vector<std::string> diagnose();

namespace detail {

// ca_bundle() over given places (pure of the process's globals).
std::optional<fs::path> escolher_bundle(bool empacotado, const fs::path& assets, const fs::path& desenvolvimento);

// Tests only: from now on ca_bundle() answers `bundle` (none = no bundle anywhere) and the
// next context() builds a new context. Contexts handed out before stay valid.
void usar_bundle(std::optional<fs::path> bundle);

struct Sonda {
    std::string host;
    std::string autoridade;
    int porta = 443;
    std::string endereco;  // address to connect to; empty: resolve `host`
};

// diagnose() over a given list.
std::vector<std::string> diagnosticar(const std::vector<Sonda>& sondas, int timeout_s = 12);

// Conclusion line of the self-test from the per-authority and per-host outcomes.
std::string conclusao(const std::vector<std::string>& rejeitadas, bool alguma_passou,
                      const std::vector<std::string>& silenciosos);

}  // namespace detail

}  // namespace tavix::tls
