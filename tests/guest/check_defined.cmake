# cmake -DNM=<nm> -DOBJECT=<object> -P check_defined.cmake
# Fails when the object leaves any symbol undefined.
execute_process(COMMAND ${NM} -u ${OBJECT} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
string(STRIP "${undefined}" undefined)
if(NOT undefined STREQUAL "")
  message(FATAL_ERROR "${OBJECT} has undefined symbols:\n${undefined}")
endif()
