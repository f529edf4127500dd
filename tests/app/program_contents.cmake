# Which test support code a build of the program carries, told by a text that only that code
# holds. The shipped update must carry none; a test build must carry what it names, which
# also shows that the self-registering parts were not dropped by the linker.
#   cmake -DPROGRAM=<file> "-DCARRIES=<part;...>" -P program_contents.cmake
# Parts: box_answerer, test_env, loop_probe. A part not named must be absent.
set(text_box_answerer "KV_BOX_ANSWERS")
set(text_test_env "leak:libqoffscreen[.]so")
set(text_loop_probe "KV_LOOP_PROBE_OUT")

set(wrong "")
foreach(part box_answerer test_env loop_probe)
  file(STRINGS "${PROGRAM}" found LIMIT_COUNT 1 REGEX "${text_${part}}")
  list(FIND CARRIES ${part} wanted)
  if(found AND wanted EQUAL -1)
    string(APPEND wrong " ${part} (not wanted)")
  elseif(NOT found AND NOT wanted EQUAL -1)
    string(APPEND wrong " ${part} (missing)")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "${PROGRAM}:${wrong}")
endif()
