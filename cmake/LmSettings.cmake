# Build settings: the deployment environment of this build and the endpoints of the hosted
# deployments. They are fixed at build time; the program reads no setting for them at run time.
set(LM_ENVIRONMENT "production" CACHE STRING "Deployment environment name compiled into the program")

set(LM_API_HOST_DEV "api.dev.loamstead.app" CACHE STRING "API host of the development deployment")
set(LM_WEB_HOST_DEV "app.dev.loamstead.app" CACHE STRING "Web-app host of the development deployment")
set(LM_API_HOST_STAGING "api.staging.loamstead.app" CACHE STRING "API host of the staging deployment")
set(LM_WEB_HOST_STAGING "app.staging.loamstead.app" CACHE STRING "Web-app host of the staging deployment")
set(LM_API_HOST_PREPROD "api.preprod.loamstead.app" CACHE STRING "API host of the pre-production deployment")
set(LM_WEB_HOST_PREPROD "app.preprod.loamstead.app" CACHE STRING "Web-app host of the pre-production deployment")
set(LM_API_HOST_PROD "api.loamstead.app" CACHE STRING "API host of the production deployment")
set(LM_WEB_HOST_PROD "app.loamstead.app" CACHE STRING "Web-app host of the production deployment")
set(LM_GOOGLE_ACCOUNTS_HOST "accounts.google.com" CACHE STRING "Host of the Google sign-in pages")
# Google OAuth client identifiers of the desktop sign-in (72 characters each): A for development,
# B for every other deployment.
set(LM_GOOGLE_CLIENT_ID_DEV
  "104729361850-7k2m9q4v1x8c3n6b5z0l2j4h7g9f1d3s.apps.googleusercontent.com"
  CACHE STRING "Google OAuth client id of the development deployment")
set(LM_GOOGLE_CLIENT_ID_DEFAULT
  "582047193615-p3r8t1w6y9u2i5o7a4s0d2f6g8h1j3k5.apps.googleusercontent.com"
  CACHE STRING "Google OAuth client id of every other deployment")

# Where the embedded web interface comes from (a built single-page app); web/ by default.
if(DEFINED ENV{LOAMSTEAD_WEB_DIST} AND NOT "$ENV{LOAMSTEAD_WEB_DIST}" STREQUAL "")
  set(LM_WEB_DIST_DEFAULT "$ENV{LOAMSTEAD_WEB_DIST}")
else()
  set(LM_WEB_DIST_DEFAULT "${PROJECT_SOURCE_DIR}/web")
endif()
set(LM_WEB_DIST "${LM_WEB_DIST_DEFAULT}" CACHE PATH "Folder of the web interface to embed")

if(LM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer targets (scripts/fuzz.sh): every target gets coverage instrumentation and the
# sanitizers; the fuzz executables link the fuzzer's main.
if(LM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LM_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Hosts and product texts of the application configuration (security policy, deep-link settings,
# package description).
set(LM_CONTAINER_HOST_PROD "containers.loamstead.app" CACHE STRING "Container host of the production deployment")
set(LM_CONTAINER_HOST_DEV "containers.dev.loamstead.app" CACHE STRING "Container host of the development deployment")
set(LM_CONTAINER_HOST_STAGING "containers.staging.loamstead.app" CACHE STRING "Container host of the staging deployment")
set(LM_ROOT_DOMAIN "loamstead.app" CACHE STRING "The maker's root web domain (deep-link mobile entry)")
set(LM_PUBLISHER "Loamstead Ltd" CACHE STRING "Publisher named in the package description")
set(LM_SLOGAN "Your business, grown in one place" CACHE STRING "Product slogan in the package description")

# Debian's hardening (dpkg-buildflags with hardening=+all): stack protector and stack clash
# protection, format checks, _FORTIFY_SOURCE where the code is optimised, full RELRO with
# immediate binding and position-independent executables.
# The sanitizer and fuzzer builds bring their own instrumentation and go without it.
option(LM_HARDEN "Build with Debian's hardening flags" ON)
if(LM_HARDEN AND NOT LM_SANITIZE AND NOT LM_FUZZ)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat
                      -Werror=format-security)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
