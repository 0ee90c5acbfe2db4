# Debian packages built by CPack (./dev package): one per install component.
#   libtessara2-0     the shared library
#   libtessara2-dev   header, pkg-config file, CMake package and the .so link
#   tessara           the command and its man page
# and the debugging symbols of the library and the command apart, in libtessara2-0-dbgsym and
# tessara-dbgsym (.ddeb): the packaged objects are stripped. Each package has Debian's
# copyright file (machine-readable format) and changelog; the library package refreshes the
# linker cache through the ldconfig trigger. ./dev package checks them with lintian.
set(TESSARA_MAINTAINER "tessara2 maintainers <maintainers@tessara2.invalid>")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool)
set(CPACK_PACKAGE_NAME tessara2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TESSARA_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tessara2)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library of this build is found here, not in another package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
# shlibs: a host built against this version runs on it and on every later one of the same
# soname (libtessara2.so.0, the whole of 0.x): "libtessara2 0 libtessara2-0 (>= 0.3.0)".
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Stripped objects; their debugging symbols go to -dbgsym packages (needs a build with -g).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/after_cpack.cmake)

# Each description's first line is its summary, the others its long part (with no package
# summary set, CPack takes them as they are).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtessara2-0)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Transcode, merge, snapshot and inspect audio and video files - library
A media library over FFmpeg with a small C interface of integer handles,
records and callbacks.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtessara2-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEBUGINFO_PACKAGE OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtessara2-0 (= ${PROJECT_VERSION}), pkg-config")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Transcode, merge, snapshot and inspect audio and video files - development
The C header, the pkg-config file and the CMake package of libtessara2: what a
host needs to build against the library's C interface of integer handles,
records and callbacks, with pkg-config or with CMake's find_package.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tessara)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION video)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libtessara2-0 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "Transcode, merge, snapshot and inspect audio and video files - command
The tessara command: media information, accurate and fast snapshots,
transcodes and fast copies (also of whole batches, with progress records that a
script can read), and merges of several files into one.")

# Debian's copyright file and changelog (gzipped without a time stamp) in every package.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(tessara_debian_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
set(TESSARA_COMPONENT_PACKAGES libtessara2-0 libtessara2-dev tessara)
foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL TESSARA_COMPONENT_PACKAGES)
  install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

include(CPack)
