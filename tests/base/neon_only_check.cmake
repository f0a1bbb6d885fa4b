# Checks that the kernel files kept on NEON really hold no SVE code on 64-bit ARM, and still
# hold their NEON code: a file renamed or a macro this Highway ignores would otherwise go
# unnoticed, since every test passes with either dispatch.
# -DNM=<nm> -DSOURCES=<a|b|...> (relative paths) -DOBJECTS=<object files, | separated>
string(REPLACE "|" ";" sources "${SOURCES}")
string(REPLACE "|" ";" objects "${OBJECTS}")
foreach(src IN LISTS sources)
  string(REPLACE "." "\\." pattern "/${src}.o$")
  set(found ${objects})
  list(FILTER found INCLUDE REGEX "${pattern}")
  if(NOT found)
    message(FATAL_ERROR "no object file for ${src}")
  endif()
  execute_process(COMMAND ${NM} -C --defined-only ${found} OUTPUT_VARIABLE syms
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${found}")
  endif()
  if(syms MATCHES "::N_SVE")
    message(FATAL_ERROR "${src} still holds SVE code")
  endif()
  if(NOT syms MATCHES "::N_NEON::")
    message(FATAL_ERROR "${src} holds no NEON code")
  endif()
endforeach()
message(STATUS "${SOURCES}: NEON only")
