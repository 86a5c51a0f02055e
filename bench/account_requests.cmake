# The account request layer's own cost beside the HTTP exchange, and cookie
# reads through the operation lock, on the Qt backend's shared profile
# (bench_account_requests runs itself under xvfb-run without a display).
add_executable(bench_account_requests ${CMAKE_CURRENT_LIST_DIR}/bench_account_requests.cpp)
target_link_libraries(bench_account_requests PRIVATE velmora_account velmora_shell_qt velmora_assets velmora_testsupport)
target_compile_options(bench_account_requests PRIVATE -Wall -Wextra)
