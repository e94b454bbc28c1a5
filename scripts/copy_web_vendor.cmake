# Copies the chart library's standalone build into the dashboard's web folder.
# Usage: cmake -DSRC=<file> -DDST_DIR=<folder> -P copy_web_vendor.cmake
if(NOT EXISTS "${SRC}")
  message(WARNING "The dashboard's chart library is missing (${SRC}); run scripts/setup.sh (npm ci). "
                  "The dashboard works without it but draws no charts.")
  return()
endif()
get_filename_component(name "${SRC}" NAME)
file(MAKE_DIRECTORY "${DST_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${SRC}" "${DST_DIR}/${name}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Could not copy ${SRC} into ${DST_DIR}")
endif()
