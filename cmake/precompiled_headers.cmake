# Two precompiled headers for the whole build, shared by its libraries and
# programs: the standard and third-party headers that most of our translation
# units include (nlohmann/json, GoogleTest, the standard library) parse in
# seconds each, once per source file without one. Each header is made once, by a
# target of its own, and every other target reuses it: made per target, the
# hundred copies took a fifth of the build's compile time and 5 GB of disk, for
# the same bytes. Our own headers stay out of it: they change often, and each
# change would rebuild every source file of every target.
#
# velmora_precompile_headers(DIRECTORY) gives each C++ static library and program
# defined under DIRECTORY with at least three C++ sources (with fewer, a header
# still costs its load more than it saves) one of the two: with GoogleTest for
# those that link it, without for the rest. A reused header must have been made
# with the same code-generation options, so the few targets built as
# position-independent code (the Qt ones) make their own. A target opts out with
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

function(velmora_pch_header_list out)
  set(cxx_headers "")
  foreach(header ${ARGN})
    list(APPEND cxx_headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  set(${out} ${cxx_headers} PARENT_SCOPE)
endfunction()

# The targets that make the shared headers, one per kind of user: with and
# without GoogleTest, and with and without -Wpedantic (which takes away a
# predefined macro, so a header made without it is refused by a file compiled
# with it). Their one source is empty. Both libraries' headers are in the
# system's include folder, so nothing is linked; GoogleTest's one definition its
# users get is given the same way here, or the header would not match them.
function(velmora_shared_pch_target name with_gtest pedantic)
  set(source ${CMAKE_BINARY_DIR}/velmora_pch_donor.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The precompiled headers' carrier: nothing of its own.\n")
  endif()
  set(headers ${VELMORA_PCH_STANDARD_HEADERS} <nlohmann/json.hpp>)
  add_library(${name} STATIC ${source})
  if(with_gtest)
    list(APPEND headers <gtest/gtest.h>)
    target_compile_definitions(${name} PRIVATE GTEST_HAS_PTHREAD=1)
  endif()
  if(pedantic)
    target_compile_options(${name} PRIVATE -Wpedantic)
  endif()
  velmora_pch_header_list(cxx_headers ${headers})
  target_precompile_headers(${name} PRIVATE ${cxx_headers})
endfunction()

function(velmora_precompile_headers directory)
  velmora_collect_targets(${directory} targets)
  velmora_shared_pch_target(velmora_pch_base OFF OFF)
  velmora_shared_pch_target(velmora_pch_base_pedantic OFF ON)
  velmora_shared_pch_target(velmora_pch_test ON OFF)
  velmora_shared_pch_target(velmora_pch_test_pedantic ON ON)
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
    get_target_property(links ${target} LINK_LIBRARIES)
    set(with_gtest OFF)
    if(links MATCHES "GTest::")
      set(with_gtest ON)
    endif()
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    get_target_property(automoc ${target} AUTOMOC)
    if(pic OR automoc)
      set(headers ${VELMORA_PCH_STANDARD_HEADERS})
      if(links MATCHES "nlohmann_json|velmora_common")
        list(APPEND headers <nlohmann/json.hpp>)
      endif()
      if(with_gtest)
        list(APPEND headers <gtest/gtest.h>)
      endif()
      velmora_pch_header_list(cxx_headers ${headers})
      target_precompile_headers(${target} PRIVATE ${cxx_headers})
    else()
      get_target_property(options ${target} COMPILE_OPTIONS)
      set(donor velmora_pch_base)
      if(with_gtest)
        set(donor velmora_pch_test)
      endif()
      if(options MATCHES "-Wpedantic|-pedantic")
        set(donor ${donor}_pedantic)
      endif()
      target_precompile_headers(${target} REUSE_FROM ${donor})
    endif()
  endforeach()
endfunction()
