# velmora_module(<target> [SOURCES file...] [PUBLIC item...] [PRIVATE item...])
#
# Defines one of velmora's modules from the CMakeLists.txt of its folder under
# src/: a static library of the folder's sources (every *.cpp of the folder
# unless SOURCES names them), with src/ and the project root on its include
# path, so that headers are named "<module>/<file>.h" everywhere. The program
# links every module defined this way (the VELMORA_MODULES global property).
# A module links velmora_shell, never Qt.
function(velmora_module target)
  cmake_parse_arguments(PARSE_ARGV 1 module "" "" "SOURCES;PUBLIC;PRIVATE")
  if(module_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_module(${target}): unknown arguments ${module_UNPARSED_ARGUMENTS}")
  endif()
  set(sources ${module_SOURCES})
  if(NOT sources)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  velmora_link_module(${target} PUBLIC ${module_PUBLIC} PRIVATE ${module_PRIVATE})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  set_property(GLOBAL APPEND PROPERTY VELMORA_MODULES ${target})
endfunction()

# velmora_link_module(<target> [PUBLIC item...] [PRIVATE item...])
#
# Links the library of a module whose folder is the current one, and records
# what it declares, as written, for the build's own check that a module
# includes only the modules its links declare (tests/module_graph).
# velmora_module() calls it; platform/ and common/, which are built apart
# from src/, call it for their libraries themselves.
function(velmora_link_module target)
  cmake_parse_arguments(PARSE_ARGV 1 module "" "" "PUBLIC;PRIVATE")
  if(module_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_link_module(${target}): unknown arguments ${module_UNPARSED_ARGUMENTS}")
  endif()
  if(module_PUBLIC OR module_PRIVATE)
    target_link_libraries(${target} PUBLIC ${module_PUBLIC} PRIVATE ${module_PRIVATE})
  endif()
  string(REPLACE ";" "," public "${module_PUBLIC}")
  string(REPLACE ";" "," private "${module_PRIVATE}")
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY VELMORA_MODULE_DECLARATIONS "${target}\t${folder}\t${public}\t${private}")
endfunction()
