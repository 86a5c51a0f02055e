# The tray, island notice and launch pop-up figures (bench_notices): an idle
# island tick in-process, get_app_launch_popup against an HTTPS stand-in with
# the bare GET beside it, and a tray refresh on the Qt backend
# (bench_notices runs itself under xvfb-run without a display).
add_executable(bench_notices ${CMAKE_CURRENT_LIST_DIR}/bench_notices.cpp)
target_link_libraries(bench_notices PRIVATE velmora_campaigns velmora_windows velmora_tray velmora_context
  velmora_shell_qt velmora_assets velmora_testsupport)
target_compile_options(bench_notices PRIVATE -Wall -Wextra)
target_include_directories(bench_notices PRIVATE ${PROJECT_SOURCE_DIR})
