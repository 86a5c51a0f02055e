# The bare Qt WebEngine window the shell's figures are printed beside
# (bench/shell_roundtrip.mjs runs it). Not named bench_*: it prints nothing
# on its own.
find_package(Qt6 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel)
add_executable(shell_anchor ${CMAKE_CURRENT_LIST_DIR}/shell_anchor.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_anchor.h)
set_target_properties(shell_anchor PROPERTIES AUTOMOC ON)
target_include_directories(shell_anchor PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(shell_anchor PRIVATE velmora_shell velmora_platform Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel)
