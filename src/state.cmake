# velmora_state: the shared payload forms of the command and event boundary.
# Every state/*.cpp belongs to it except the application state's own files,
# which build as velmora_app_state (app_state.cmake, included before this
# file): their sources are taken out of the glob.
#
# The history record (here) holds the store's audio record, and the store
# document holds history records, so velmora_state and velmora_store link each
# other; CMake repeats mutually dependent static libraries on the link line.
file(GLOB velmora_state_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/state/*.cpp)
if(TARGET velmora_app_state)
  get_target_property(velmora_app_state_sources velmora_app_state SOURCES)
  list(REMOVE_ITEM velmora_state_sources ${velmora_app_state_sources})
endif()
add_library(velmora_state STATIC ${velmora_state_sources})
target_compile_options(velmora_state PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_state
  PUBLIC velmora_shell velmora_common nlohmann_json::nlohmann_json velmora_store)
list(APPEND VELMORA_MODULES velmora_state)
