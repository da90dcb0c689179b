# Writes a C++ source that defines GUEST_<SYMBOL> for every function and
# object of a guest program, then includes a hand-written code set.
#   -DNM=<nm> -DELF=<program> -DOUT=<source> [-DBODY=<code set body>]
# Without BODY the output is a header of the addresses alone.
execute_process(COMMAND ${NM} --defined-only ${ELF}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ELF}")
endif()
set(text "// Generated from ${ELF}.\n")
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-fA-F]+) [TtDdBb] ([A-Za-z_][A-Za-z0-9_]*)$")
    string(TOUPPER "${CMAKE_MATCH_2}" name)
    string(APPEND text "#define GUEST_${name} 0x${CMAKE_MATCH_1}u\n")
  endif()
endforeach()
if(BODY)
  string(APPEND text "#include \"${BODY}\"\n")
endif()
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
