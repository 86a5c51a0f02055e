# velmora_history_export: the share image and the history DOCX document
# (WordprocessingML parts zipped with libzip), both
# files written under a temporary name beside their destination and renamed
# onto it; the export's selection from the store, its dialog and its slot.
# The disk flush is one file per OS.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
add_library(velmora_history_export STATIC
  ${CMAKE_CURRENT_LIST_DIR}/history_export/downloads_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_export/export_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_export/export_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_export/export_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_export/export_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_export/export_texts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_export/history_docx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_export/share_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_export/temp_file.cpp)
if(WIN32)
  target_sources(velmora_history_export PRIVATE ${CMAKE_CURRENT_LIST_DIR}/history_export/temp_file_sync_windows.cpp)
else()
  target_sources(velmora_history_export PRIVATE ${CMAKE_CURRENT_LIST_DIR}/history_export/temp_file_sync_posix.cpp)
endif()
target_compile_options(velmora_history_export PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_history_export
  PUBLIC velmora_common velmora_shell velmora_store velmora_records
  PRIVATE velmora_app_state velmora_env velmora_history_store PkgConfig::LIBZIP)
list(APPEND VELMORA_MODULES velmora_history_export)
