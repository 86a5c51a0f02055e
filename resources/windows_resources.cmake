# Version block, icon and manifest for the Windows helpers, compiled by windres
# (CMAKE_RC_COMPILER in the mingw-w64 toolchain file).
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows_resources.h.in
               ${PROJECT_BINARY_DIR}/resources/windows_resources.h @ONLY)

# velmora_windows_resources(<target> <program.rc>)
function(velmora_windows_resources target rc_file)
  set(dir ${PROJECT_SOURCE_DIR}/resources)
  target_sources(${target} PRIVATE ${rc_file})
  # windres finds the included .rc, the icon and the manifest on the include path.
  target_include_directories(${target} PRIVATE ${dir} ${PROJECT_BINARY_DIR}/resources)
  # The icon and manifest are read by windres, not #included: name them so a
  # new drawing rebuilds the resources.
  set_property(SOURCE ${rc_file} APPEND PROPERTY OBJECT_DEPENDS
               ${dir}/helper_resources.rc ${dir}/velmora.ico ${dir}/helper.manifest
               ${PROJECT_BINARY_DIR}/resources/windows_resources.h)
endfunction()
