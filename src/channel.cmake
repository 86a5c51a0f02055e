# The distribution channel file "vendor.dat": reader, set-once cell, and the
# writer the build uses to put one next to the program.
add_library(velmora_channel STATIC
  channel/channel.cpp
  channel/vendor_dat.cpp
)
target_link_libraries(velmora_channel PUBLIC velmora_shell PRIVATE velmora_env)
target_compile_options(velmora_channel PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_channel)

add_executable(velmora_vendor_dat channel/vendor_dat_tool.cpp)
target_link_libraries(velmora_vendor_dat PRIVATE velmora_channel)

# The program's resource directory is its own folder. Empty values keep the
# program's defaults.
set(VELMORA_BUILD_VENDOR "direct" CACHE STRING "Build vendor written into vendor.dat")
set(VELMORA_UPDATE_TRACK "direct" CACHE STRING "Update track written into vendor.dat")
set(VELMORA_RELEASE_FEED_URL "" CACHE STRING "Release feed address written into vendor.dat")
set(VELMORA_UPDATE_ENDPOINT_URL "" CACHE STRING "Update endpoint address written into vendor.dat")
set(vendor_dat_options --vendor=${VELMORA_BUILD_VENDOR} --track=${VELMORA_UPDATE_TRACK})
if(VELMORA_RELEASE_FEED_URL)
  list(APPEND vendor_dat_options --feed=${VELMORA_RELEASE_FEED_URL})
endif()
if(VELMORA_UPDATE_ENDPOINT_URL)
  list(APPEND vendor_dat_options --endpoint=${VELMORA_UPDATE_ENDPOINT_URL})
endif()
# Cached so that the tests find it from their own directory scope.
set(VELMORA_VENDOR_DAT ${PROJECT_BINARY_DIR}/vendor.dat CACHE INTERNAL "vendor.dat written by the build")
add_custom_command(
  OUTPUT ${VELMORA_VENDOR_DAT}
  COMMAND velmora_vendor_dat ${VELMORA_VENDOR_DAT} ${vendor_dat_options}
  DEPENDS velmora_vendor_dat
  COMMENT "Writing vendor.dat"
  VERBATIM)
add_custom_target(velmora_vendor_dat_file ALL DEPENDS ${VELMORA_VENDOR_DAT})
