# Environment profiles, service address checks and the URL parser they use.
find_package(CURL REQUIRED)

add_library(velmora_env STATIC
  env/checks.cpp
  env/profiles.cpp
  env/url.cpp
)
target_link_libraries(velmora_env
  PUBLIC velmora_shell
  PRIVATE CURL::libcurl)
target_compile_options(velmora_env PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_env)
