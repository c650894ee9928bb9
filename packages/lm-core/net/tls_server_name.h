// The one rule for the name a TLS client expects of its server, for our own TLS streams and for
// libcurl's alike.
#pragma once

#include <string>

#include <openssl/types.h>

namespace lm::core::net {

// How a host is named to TLS: an IP address literal (IPv4, or IPv6 without brackets) is matched
// against the certificate's IP addresses and not sent as SNI; anything else is a DNS name,
// matched against its DNS names (no partial wildcard) and sent as SNI.
enum class ServerNameForm { kIpAddress, kDnsName };
ServerNameForm server_name_form(const std::string& host);

// Sets the certificate's name check on `param` for `host`: its subject alternative names only,
// a subject's common name never stands in for them (also when the certificate has none). False
// when OpenSSL takes no such name.
[[nodiscard]] bool expect_server_name(X509_VERIFY_PARAM* param, const std::string& host);

} // namespace lm::core::net
