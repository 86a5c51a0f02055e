# The application context: identity, the configured windows, the window
# capability, the updater configuration and the embedded asset table.

# The update signature key is fixed when the program is built: Base64 of a
# minisign public key (152 characters). Empty leaves the updater disabled.
set(VELMORA_UPDATER_PUBLIC_KEY "$ENV{VELMORA_UPDATER_PUBLIC_KEY}" CACHE STRING
    "Base64 of the minisign public key that update packages are signed with")
string(LENGTH "${VELMORA_UPDATER_PUBLIC_KEY}" velmora_updater_key_length)
if(velmora_updater_key_length GREATER 0 AND NOT velmora_updater_key_length EQUAL 152)
  message(FATAL_ERROR "VELMORA_UPDATER_PUBLIC_KEY must be the 152-character Base64 of a minisign public key")
endif()

add_library(velmora_context STATIC
  context/context.cpp
  context/window_capability.cpp
  context/window_icon.cpp
)
target_link_libraries(velmora_context PUBLIC velmora_shell velmora_assets)
target_compile_definitions(velmora_context PRIVATE
  VELMORA_UPDATER_PUBLIC_KEY="${VELMORA_UPDATER_PUBLIC_KEY}")
list(APPEND VELMORA_MODULES velmora_context)

# The asset table's generator is defined with the shell; the script digests
# it writes into the table for this context need SHA-256.
find_package(OpenSSL REQUIRED)
target_link_libraries(embed_assets PRIVATE OpenSSL::Crypto)
