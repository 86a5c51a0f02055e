# The error-reporting client at process entry (Sentry envelopes over libcurl)
# and native crash reporting through the Sentry Native SDK loaded at run time.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

add_library(velmora_crash_reporting STATIC
  crash_reporting/envelope.cpp
  crash_reporting/error_client.cpp
  crash_reporting/http_transport.cpp
  crash_reporting/native_crash.cpp
)
target_link_libraries(velmora_crash_reporting
  PUBLIC velmora_shell velmora_platform
  PRIVATE velmora_env CURL::libcurl OpenSSL::Crypto nlohmann_json::nlohmann_json)
target_compile_options(velmora_crash_reporting PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_crash_reporting)
