# src/core: what every module of the core uses (the log front, the task
# runtime, build facts). It depends on no module of the core but the log
# facility behind the front.
find_package(Threads REQUIRED)

add_library(velmora_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/core/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/runtime.cpp)
target_link_libraries(velmora_core
  PUBLIC velmora_common Threads::Threads
  PRIVATE velmora_diagnostics)
target_include_directories(velmora_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(velmora_core PRIVATE -Wall -Wextra)

list(APPEND VELMORA_MODULES velmora_core)
