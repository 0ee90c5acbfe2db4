# Debian packages built by CPack (./dev package): one per install component.
#   libtessara2-0     the shared library
#   libtessara2-dev   header, pkg-config file, CMake package and the .so link
#   tessara           the command and its man page
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool)
set(CPACK_PACKAGE_NAME tessara2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tessara2 maintainers <maintainers@tessara2.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Transcode, merge, snapshot and inspect audio and video files")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The library of this build is found here, not in another package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtessara2-0)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Transcode, merge, snapshot and inspect audio and video files - library\n"
  "A media library over FFmpeg with a small C interface of integer handles,\n"
  "records and callbacks.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtessara2-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtessara2-0 (= ${PROJECT_VERSION}), pkg-config")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Transcode, merge, snapshot and inspect audio and video files - development files\n"
  "The C header, the pkg-config file and the CMake package of libtessara2.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tessara)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION video)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libtessara2-0 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "Transcode, merge, snapshot and inspect audio and video files - command\n"
  "The tessara command: info, snapshot, transcode (also in batches) and merge.")

include(CPack)
