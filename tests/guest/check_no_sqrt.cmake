# cmake -DOBJDUMP=<objdump> -DELF=<program> -P check_no_sqrt.cmake
# Fails when the program holds the compiler's sqrt.s: binutils encodes its
# operand in fs, where the EE reads ft, so the program would not compute
# what its host build does.
execute_process(COMMAND ${OBJDUMP} -d ${ELF} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${ELF}")
endif()
string(REGEX MATCH "[^\n]*\tsqrt\\.s\t[^\n]*" found "${listing}")
if(found)
  message(FATAL_ERROR "${ELF} holds sqrt.s (build it with -fno-builtin-sqrtf):\n${found}")
endif()
