# The input helper bridge's figures (bench_helper_bridge).
add_executable(bench_helper_bridge ${CMAKE_CURRENT_LIST_DIR}/bench_helper_bridge.cpp
  ${PROJECT_SOURCE_DIR}/tests/bridge_wine/real_insertion.cpp)
target_link_libraries(bench_helper_bridge PRIVATE velmora_native_helper velmora_mirelle)
