# Run by CPack once the packages are made (CPACK_POST_BUILD_SCRIPTS); each package it mends is
# unpacked and packed again, otherwise as it was.
# - The library package refreshes the linker cache through the ldconfig trigger
#   (DEBIAN/triggers). CPack also writes postinst and postrm scripts that run ldconfig
#   themselves, which Debian's policy replaced by that trigger: they are taken out.
# - The debugging symbols' packages (.ddeb): CPack lists their files in DEBIAN/md5sums by the
#   path they had in its work folder; they are listed again by their place in the package. Their
#   documentation is the main package's, as Debian's own -dbgsym packages have it: a link
#   /usr/share/doc/PACKAGE-dbgsym -> PACKAGE (they depend on that package's very version).
function(repack deb)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endfunction()

set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(name MATCHES "^libtessara2-[0-9]+_.*\\.deb$")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    if(NOT EXISTS "${tree}/DEBIAN/triggers")
      message(FATAL_ERROR "${name} has no ldconfig trigger")
    endif()
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    repack("${deb}")
  elseif(name MATCHES "^(.+)-dbgsym_.*\\.ddeb$")
    set(package "${CMAKE_MATCH_1}")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    list(SORT files)
    set(sums "")
    foreach(file IN LISTS files)
      file(MD5 "${tree}/${file}" sum)
      string(APPEND sums "${sum}  ${file}\n")
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${package}" "${tree}/usr/share/doc/${package}-dbgsym" SYMBOLIC)
    repack("${deb}")
  endif()
endforeach()
file(REMOVE_RECURSE "${tree}")
