# check_exported_symbols(<library> <kinds> <list>...): compares the dynamic
# symbols that a shared library defines with the names in the list files
# (one a line; lines that do not start with a letter or '_' are passed
# over).  <kinds> holds the nm symbol types that count, e.g. "TtWw" for
# functions.  Both directions count: a missing name and an unexpected one
# fail.  The linker's markers and the symbols that sanitizer
# instrumentation adds are never counted.
function(check_exported_symbols lib kinds)
  execute_process(COMMAND nm -D --defined-only ${lib} OUTPUT_VARIABLE raw RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [${kinds}] [^\n]+" lines "${raw}")
  set(have)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] (.+)$" "\\1" name "${line}")
    if(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start|__odr_asan.*|__asan.*|__ubsan.*|__tsan.*|__sanitizer.*)$")
      list(APPEND have ${name})
    endif()
  endforeach()

  set(want)
  foreach(f IN LISTS ARGN)
    file(STRINGS ${f} names REGEX "^[A-Za-z_]")
    list(APPEND want ${names})
  endforeach()

  foreach(n IN LISTS want)
    if(NOT n IN_LIST have)
      message(SEND_ERROR "${lib}: missing export ${n}")
    endif()
  endforeach()
  foreach(n IN LISTS have)
    if(NOT n IN_LIST want)
      message(SEND_ERROR "${lib}: unexpected export ${n}")
    endif()
  endforeach()
endfunction()
