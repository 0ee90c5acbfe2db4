# cmake -DTOOL=tessara -DSOURCE=tools/tessara.1 -DOUTPUT=tessara.1 -P man_page.cmake
# Fills the option sections of the man page from the commands' option tables, as the built
# command prints them, so that the page lists what the parser takes.
# A sanitizer build's leak report at exit is not the page's business.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
foreach(part TRANSCODE_OPTIONS:transcode:--man-options MERGE_OPTIONS:merge:--man-options
             COMMON_OPTIONS:transcode:--man-common)
  string(REPLACE ":" ";" fields "${part}")
  list(GET fields 0 marker)
  list(GET fields 1 command)
  list(GET fields 2 argument)
  execute_process(COMMAND ${TOOL} ${command} ${argument}
    OUTPUT_VARIABLE entries RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR entries STREQUAL "")
    message(FATAL_ERROR "${TOOL} ${command} ${argument} failed: ${result}")
  endif()
  set(${marker} "${entries}")
endforeach()
file(READ ${SOURCE} page)
foreach(marker TRANSCODE_OPTIONS MERGE_OPTIONS COMMON_OPTIONS)
  string(FIND "${page}" ".\\\" @${marker}@\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SOURCE} has no line .\\\" @${marker}@")
  endif()
  string(REPLACE ".\\\" @${marker}@\n" "${${marker}}" page "${page}")
endforeach()
file(WRITE ${OUTPUT} "${page}")
