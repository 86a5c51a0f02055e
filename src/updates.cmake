# velmora_updates: the updater component (release check, minisign
# verification, installer start), the update request and its signature, the
# held offer, the check road with its stable-feed fallback and the
# installation; beside them the installer receipt and its application to a
# new installation's attribution state.
find_package(ICU REQUIRED COMPONENTS uc)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The gray-release request's signing key (32 lower-case hexadecimal digits)
# is a build setting like the public key, never part of the sources. Without
# one a development or test build gets a random key, kept in its cache and
# written beside the test key pair for the tests' stand-in to check against.
velmora_build_secret(VELMORA_UPDATE_SIGNING_KEY 32 "0123456789abcdef" request-signing-key.txt
  "signing key of the gray-release update request (32 lower-case hex digits)")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/updates/build_keys.cpp PROPERTIES COMPILE_DEFINITIONS
  "VELMORA_UPDATE_SIGNING_KEY=\"${VELMORA_UPDATE_SIGNING_KEY}\"")

add_library(velmora_updates STATIC
  ${CMAKE_CURRENT_LIST_DIR}/updates/build_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/installer_receipt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/installer_receipt_apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/pending_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/release.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/update_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/update_road.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/updater.cpp)
target_compile_options(velmora_updates PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_updates
  PUBLIC velmora_common velmora_shell velmora_store velmora_app_state velmora_core velmora_update_fallback
         velmora_platform
  PRIVATE velmora_env velmora_realtime ICU::uc OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json
          PkgConfig::LIBZIP)
list(APPEND VELMORA_MODULES velmora_updates)
