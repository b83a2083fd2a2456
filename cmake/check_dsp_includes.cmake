# Fails when a source of velmora_dsp includes anything but the C++ standard
# library, the compiler's intrinsics and velmora_dsp's own headers: no SDL, libpulse, libsndfile or Qt,
# and nothing else of the platform. Run as
#   cmake -DSOURCES="a.cpp;b.h" [-DSTAMP=file] -P check_dsp_includes.cmake
set(failures "")
foreach(source IN LISTS SOURCES)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*" "" what "${line}")
    string(REGEX REPLACE "[ \t]*//.*$" "" what "${what}")
    string(STRIP "${what}" what)
    if(what MATCHES "^\"platform/dsp/[A-Za-z0-9_]+\\.h\"$")
      continue()  # its own headers
    endif()
    if(what MATCHES "^<[a-z_]+>$" AND NOT what MATCHES "^<(SDL|pulse|sndfile|Q)")
      continue()  # a C++ standard header: <vector>, <cmath>, ...
    endif()
    if(what MATCHES "^<[a-z0-9]*intrin\\.h>$")
      continue()  # the compiler's own vector intrinsics: <xmmintrin.h>, ...
    endif()
    string(APPEND failures "\n  ${source}: #include ${what}")
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "velmora_dsp links only the C++ standard library; these includes are not allowed:${failures}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
