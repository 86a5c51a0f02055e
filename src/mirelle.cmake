# src/mirelle: inserting a finished text through the clipboard worker
# (mirelle.exe, or travik.exe --mirelle), one transaction at a time.
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
add_library(velmora_mirelle STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mirelle/insertion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mirelle/worker_lines.cpp)
target_include_directories(velmora_mirelle PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_mirelle
  PUBLIC velmora_common velmora_platform Threads::Threads
  PRIVATE velmora_core nlohmann_json::nlohmann_json)
target_compile_options(velmora_mirelle PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_mirelle)
