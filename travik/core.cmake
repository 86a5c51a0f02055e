# velmora_travik_core: travik's logic that needs no <windows.h> (bindings,
# hook step and runtime, line protocol, dispatcher, probe queue, self-test
# suites). Built by the mingw build for travik.exe and by the native build for
# its unit tests; included from travik/CMakeLists.txt and tests/travik/.
if(TARGET velmora_travik_core)
  return()
endif()

set(travik_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(velmora_travik_core STATIC
  ${travik_dir}/bindings.cpp
  ${travik_dir}/command_dispatch.cpp
  ${travik_dir}/command_reader.cpp
  ${travik_dir}/correction_engine.cpp
  ${travik_dir}/correction_observation.cpp
  ${travik_dir}/correction_reports.cpp
  ${travik_dir}/correction_request.cpp
  ${travik_dir}/edit_comparison.cpp
  ${travik_dir}/event_line_queue.cpp
  ${travik_dir}/focus_classifier.cpp
  ${travik_dir}/focus_monitor.cpp
  ${travik_dir}/helper_parts.cpp
  ${travik_dir}/hook_runtime.cpp
  ${travik_dir}/hook_step.cpp
  ${travik_dir}/input_target_probe.cpp
  ${travik_dir}/line_protocol.cpp
  ${travik_dir}/probe_queue.cpp
  ${travik_dir}/self_test_correction_tracking.cpp
  ${travik_dir}/self_test_hook_boundary.cpp
  ${travik_dir}/self_test_hotkey_routing.cpp
  ${travik_dir}/self_test_mouse_hotkeys.cpp
  ${travik_dir}/typing_probe.cpp
  ${travik_dir}/verified_arming.cpp
)
# Includes are spelled from the repository root: "travik/hook_step.h".
target_include_directories(velmora_travik_core PUBLIC ${travik_dir}/..)
target_link_libraries(velmora_travik_core PUBLIC velmora_common)
target_compile_features(velmora_travik_core PUBLIC cxx_std_20)
target_compile_options(velmora_travik_core PRIVATE -Wall -Wextra)
find_package(Threads REQUIRED)
target_link_libraries(velmora_travik_core PUBLIC Threads::Threads)
