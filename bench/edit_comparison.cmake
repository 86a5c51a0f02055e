# The correction filter's worst case and a long-window evaluation
# (bench_edit_comparison).
include(${PROJECT_SOURCE_DIR}/travik/core.cmake)
add_executable(bench_edit_comparison ${CMAKE_CURRENT_LIST_DIR}/bench_edit_comparison.cpp)
target_link_libraries(bench_edit_comparison PRIVATE velmora_travik_core)
