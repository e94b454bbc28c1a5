# Per-generator choices, read by cpack at packing time. The ZIP is the desktop archive
# the download page serves (programs and resources only); the DEB is the hosted
# install: the same programs under /usr plus the service units, the nginx site and the
# installer archive for the download page.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_COMPONENTS_ALL Unspecified service installer)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME "orvikbottrader_${CPACK_PACKAGE_VERSION}_amd64")
endif()
