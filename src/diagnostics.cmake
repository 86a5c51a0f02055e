# Log line format, user label, diagnostic entries and export, and the log
# facility on spdlog.
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

add_library(velmora_diagnostics STATIC
  diagnostics/diagnostic_entry.cpp
  diagnostics/export.cpp
  diagnostics/log_facility.cpp
  diagnostics/log_line.cpp
)
target_link_libraries(velmora_diagnostics
  PUBLIC velmora_shell
  PRIVATE velmora_env spdlog::spdlog nlohmann_json::nlohmann_json)
target_compile_options(velmora_diagnostics PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_diagnostics)
