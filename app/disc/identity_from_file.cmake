# cmake -DFILE=<boot program> -DTEMPLATE=<identity source template> -DOUT=<source>
# -P identity_from_file.cmake: the identity source of a program made for the
# given boot program. The source is rewritten only when its text changes.
execute_process(COMMAND ${CMAKE_COMMAND} -E sha256sum ${FILE}
  OUTPUT_VARIABLE digest_line RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot hash ${FILE}")
endif()
string(REGEX MATCH "^[0-9a-f]+" VX_BOOT_ELF_SHA256 "${digest_line}")
# Only the demo disc's boot program is made into an identity this way.
set(VX_IDENTITY_IS_DEMO true)
configure_file(${TEMPLATE} ${OUT} @ONLY)
