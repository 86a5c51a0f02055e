# velmora_updates: the updater's pieces; for now the installer receipt beside
# the program and its application to a new installation's attribution state.
find_package(ICU REQUIRED COMPONENTS uc)
add_library(velmora_updates STATIC
  ${CMAKE_CURRENT_LIST_DIR}/updates/installer_receipt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/installer_receipt_apply.cpp)
target_compile_options(velmora_updates PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_updates
  PUBLIC velmora_common velmora_shell velmora_store
  PRIVATE velmora_env ICU::uc)
list(APPEND VELMORA_MODULES velmora_updates)
