# Build step: turns a PEM bundle of root certificates into a C++ source holding one string literal
# per certificate. Called with -DBUNDLE=<pem file> -DOUT=<source file>.
file(READ "${BUNDLE}" bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${bundle}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate found in ${BUNDLE}")
endif()
set(body "")
foreach(cert IN LISTS certs)
  string(APPEND body "    R\"lmpem(${cert}\n)lmpem\",\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from ${BUNDLE} at build time; do not edit.\n"
"#include \"lm-core/net/internal/tls_config.h\"\n\n"
"namespace lm::core::net::internal {\n"
"namespace {\n"
"constexpr std::string_view kRoots[] = {\n${body}};\n"
"}  // namespace\n\n"
"std::span<const std::string_view> builtin_root_pems() { return kRoots; }\n\n"
"}  // namespace lm::core::net::internal\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
message(STATUS "embedded ${count} root certificates from ${BUNDLE}")
