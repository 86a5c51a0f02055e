# Environment profiles, service address checks, the URL parser they use, and
# the UTF-8 rules shared with the channel file and the log.
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)

add_library(velmora_env STATIC
  env/checks.cpp
  env/profiles.cpp
  env/unicode_text.cpp
  env/url.cpp
)
target_link_libraries(velmora_env
  PUBLIC velmora_shell
  PRIVATE CURL::libcurl ICU::uc)
target_compile_options(velmora_env PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_env)
