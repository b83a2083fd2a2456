# The include check of velmora_dsp (cmake/check_dsp_includes.cmake) on one
# small source per case: it refuses every library the effects must not use
# and takes what they may. Run as
#   cmake -DCHECK=cmake/check_dsp_includes.cmake -DWORK=dir -P dsp_includes_test.cmake
set(cases
  "refuse|#include <SDL2/SDL.h>"
  "refuse|#include <SDL.h>"
  "refuse|#include <pulse/simple.h>"
  "refuse|#include <sndfile.h>"
  "refuse|#include <QString>"
  "refuse|#include <QtCore/QObject>"
  "refuse|#include \"platform/result.h\""
  "refuse|#include \"platform/dsp/../fx_params.h\""
  "refuse|  #  include <samplerate.h>"
  "take|#include <vector>"
  "take|#include <xmmintrin.h>"
  "take|#include \"platform/dsp/effect.h\"  // the contract"
)
file(MAKE_DIRECTORY "${WORK}")
set(failures "")
set(n 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 expect)
  list(GET parts 1 line)
  math(EXPR n "${n} + 1")
  set(source "${WORK}/case${n}.cpp")
  file(WRITE "${source}" "// case ${n}\n#include <cmath>\n${line}\nint f() { return 0; }\n")
  execute_process(COMMAND ${CMAKE_COMMAND} "-DSOURCES=${source}" -P "${CHECK}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE said)
  if(expect STREQUAL "refuse" AND (result EQUAL 0 OR NOT said MATCHES "case${n}\\.cpp"))
    string(APPEND failures "\n  taken, should be refused: ${line}")
  elseif(expect STREQUAL "take" AND NOT result EQUAL 0)
    string(APPEND failures "\n  refused, should be taken: ${line}\n${said}")
  endif()
endforeach()
# And the real sources as they are: all taken.
file(GLOB real "${CMAKE_CURRENT_LIST_DIR}/../../src/platform/dsp/*")
execute_process(COMMAND ${CMAKE_COMMAND} "-DSOURCES=${real}" -P "${CHECK}" RESULT_VARIABLE result
                ERROR_VARIABLE said)
if(NOT result EQUAL 0)
  string(APPEND failures "\n  velmora_dsp's own sources refused:\n${said}")
endif()
if(failures)
  message(FATAL_ERROR "the include check is wrong:${failures}")
endif()
