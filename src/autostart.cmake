# Autostart registration, the legacy clean-up and the start-up show decision.
add_library(velmora_autostart STATIC autostart/autostart.cpp)
target_link_libraries(velmora_autostart PUBLIC velmora_shell velmora_platform PRIVATE velmora_env)
target_compile_options(velmora_autostart PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_autostart)
