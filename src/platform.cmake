# velmora_platform: the data protection service (DPAPI's stand-in, AES-256-GCM
# under a per-user key file) and its test fake. Only the data_protection*
# files of platform/: the folder's other services build as
# velmora_platform_services (platform_services.cmake).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

file(GLOB velmora_platform_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/data_protection*.cpp)
add_library(velmora_platform STATIC ${velmora_platform_sources})
target_include_directories(velmora_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_platform PUBLIC velmora_common PRIVATE OpenSSL::Crypto)
target_compile_options(velmora_platform PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_platform)
