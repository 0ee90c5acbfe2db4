# The library's folders are layers: a folder may include its own headers and those of the
# folders below it, never one above it nor a sibling. The build holds to that: each folder is
# one object library whose include root is a directory of the build tree with links to the
# allowed folders of src/ only, so that an include running upward names a file the compiler
# cannot find.
#
# Every source under src/<folder>/ belongs to its folder's layer without further edits here;
# a new folder under src/ must be given its place with tessara_layer.

set(TESSARA_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)

# The include root of `layer`: links named after `layer` and the folders it may include.
function(tessara_layer_root layer)
  set(root ${TESSARA_LAYER_ROOTS}/${layer})
  set(allowed ${layer} ${ARGN})
  file(MAKE_DIRECTORY ${root})
  # A link that an earlier configuration made and the layer no longer has goes; file(REMOVE)
  # takes the link itself, never what it points to.
  file(GLOB present LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  foreach(entry ${present})
    if(NOT entry IN_LIST allowed)
      file(REMOVE ${root}/${entry})
    endif()
  endforeach()
  foreach(folder ${allowed})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
endfunction()

# What every target compiled as part of `layer` is given: its include root, the public
# header, FFmpeg and the library's own definitions.
function(tessara_layer_settings target layer)
  target_include_directories(${target} PRIVATE
    ${CMAKE_SOURCE_DIR}/include ${TESSARA_LAYER_ROOTS}/${layer})
  target_compile_definitions(${target} PRIVATE
    TESSARA_BUILDING
    TESSARA_CAPTION_FONT="${TESSARA_CAPTION_FONT}")
  target_compile_definitions(${target} PUBLIC __STDC_CONSTANT_MACROS)
  target_link_libraries(${target} PUBLIC PkgConfig::FFMPEG Threads::Threads)
endfunction()

# tessara_layer(NAME [BELOW lower layers...]): the object library tessara_<NAME> of the
# sources under src/<NAME>/, seeing its own folder and the BELOW ones.
function(tessara_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "BELOW")
  tessara_layer_root(${name} ${arg_BELOW})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(tessara_${name} OBJECT ${sources})
  tessara_layer_settings(tessara_${name} ${name})
  foreach(below ${arg_BELOW})
    target_link_libraries(tessara_${name} PUBLIC tessara_${below})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TESSARA_LAYERS ${name})
endfunction()

# Stops the configuration when a folder of src/ has no layer: its sources would be in no
# library.
function(tessara_check_layers)
  get_property(layers GLOBAL PROPERTY TESSARA_LAYERS)
  file(GLOB entries RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${entry} AND NOT entry IN_LIST layers)
      message(FATAL_ERROR "src/${entry}/ is in no layer: add it with tessara_layer in CMakeLists.txt")
    elseif(entry MATCHES "\\.cpp$")
      message(FATAL_ERROR "src/${entry} is in no layer: move it into the folder it belongs to")
    endif()
  endforeach()
endfunction()

# tessara_layer_probe(TARGET LAYER HEADER): an object library, built only on demand, of one
# file that includes HEADER with the flags of LAYER; whether it compiles says whether the
# layer may include that header.
function(tessara_layer_probe target layer header)
  set(source ${CMAKE_BINARY_DIR}/layer_probes/${target}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${source})
  tessara_layer_settings(${target} ${layer})
endfunction()
