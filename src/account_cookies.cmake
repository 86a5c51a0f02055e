# velmora_account_cookies: the account service's cookies: the parsed record,
# the Set-Cookie parser, the matching rules and the in-memory mirror of what
# account answers set.
add_library(velmora_account_cookies STATIC
  ${CMAKE_CURRENT_LIST_DIR}/account_cookies/cookie.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account_cookies/native_cookie_store.cpp)
target_compile_options(velmora_account_cookies PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_account_cookies PUBLIC velmora_env velmora_common)
list(APPEND VELMORA_MODULES velmora_account_cookies)
