# One precompiled header per library and program of a build: the standard and
# third-party headers that most of our translation units include (nlohmann/json,
# GoogleTest, the standard library) parse in seconds each, once per source file
# without it. Our own headers stay out of it: they change often, and each change
# would rebuild every source file of every target.
#
# velmora_precompile_headers(DIRECTORY) gives each C++ static library and program
# defined under DIRECTORY with at least three C++ sources such a header (with
# fewer, making the header costs more than it saves). A target opts out with
# set_target_properties(t PROPERTIES VELMORA_NO_PCH ON).

function(velmora_collect_targets directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    velmora_collect_targets(${subdirectory} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

set(VELMORA_PCH_STANDARD_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility>
  <variant> <vector>)

function(velmora_precompile_headers directory)
  velmora_collect_targets(${directory} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(opted_out ${target} VELMORA_NO_PCH)
    if(opted_out)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(cxx_sources 0)
    foreach(source ${sources})
      if(source MATCHES "\\.(cpp|cc|cxx)$")
        math(EXPR cxx_sources "${cxx_sources} + 1")
      endif()
    endforeach()
    if(cxx_sources LESS 3)
      continue()
    endif()
    set(headers ${VELMORA_PCH_STANDARD_HEADERS})
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links MATCHES "nlohmann_json|velmora_common")
      list(APPEND headers <nlohmann/json.hpp>)
    endif()
    if(links MATCHES "GTest::")
      list(APPEND headers <gtest/gtest.h>)
    endif()
    set(cxx_headers "")
    foreach(header ${headers})
      list(APPEND cxx_headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${cxx_headers})
  endforeach()
endfunction()
