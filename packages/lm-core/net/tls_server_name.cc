#include "lm-core/net/tls_server_name.h"

#include <openssl/x509v3.h>

#include "lm-core/net/socket.h"

namespace lm::core::net {

ServerNameForm server_name_form(const std::string& host) {
  return is_ip_literal(host) ? ServerNameForm::kIpAddress : ServerNameForm::kDnsName;
}

bool expect_server_name(X509_VERIFY_PARAM* param, const std::string& host) {
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                             X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (server_name_form(host) == ServerNameForm::kIpAddress)
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

} // namespace lm::core::net
