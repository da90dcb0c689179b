# The test code-set kit: builds code-set libraries the way the first-start
# build does (clang++ and ld.lld with the shared code-set arguments), from
# hand-written guest functions.
#
# vx_add_code_set(<target>
#   OUTPUT <library.so>
#   SOURCES <file.cpp>...
#   EXPORTS <symbol>...          exactly what the library exports
#   [PROBE]                      add the guest probe source (the game library)
#   [INCLUDES <folder>...]
#   [DEFINES <NAME=value>...])
#
# Sources see the guest support headers and the kit's helpers
# (code_set_kit/guest_kit.h). The guest support object is linked into every
# library. The arguments come from vx_code_set_args, so they are the ones the
# build pipeline uses.

set(VX_GUEST_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../include)
set(VX_GUEST_SUPPORT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../guest/ps2_guest_dll_support.cpp)
set(VX_GUEST_PROBE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../guest/ps2_guest_probe.cpp)
set(VX_CODE_SET_KIT_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../tests/code_set_kit/include)
cmake_path(NORMAL_PATH VX_GUEST_INCLUDE_DIR)
cmake_path(NORMAL_PATH VX_GUEST_SUPPORT_SOURCE)
cmake_path(NORMAL_PATH VX_GUEST_PROBE_SOURCE)
cmake_path(NORMAL_PATH VX_CODE_SET_KIT_INCLUDE_DIR)

find_program(VX_CODE_SET_CLANGXX NAMES clang++-14 clang++)
find_program(VX_CODE_SET_LLD NAMES ld.lld-14 ld.lld)
if(VX_CODE_SET_CLANGXX AND NOT VX_CODE_SET_RESOURCE_DIR)
  execute_process(COMMAND ${VX_CODE_SET_CLANGXX} -print-resource-dir
    OUTPUT_VARIABLE _vx_resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _vx_resource_result)
  if(_vx_resource_result EQUAL 0)
    set(VX_CODE_SET_RESOURCE_DIR ${_vx_resource_dir} CACHE PATH "clang's resource folder for code sets")
  endif()
endif()

function(vx_add_code_set name)
  if(NOT VX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(CS "PROBE" "OUTPUT" "SOURCES;EXPORTS;INCLUDES;DEFINES" ${ARGN})
  if(NOT CS_OUTPUT OR NOT CS_SOURCES)
    message(FATAL_ERROR "vx_add_code_set(${name}): OUTPUT and SOURCES are required")
  endif()
  if(NOT VX_CODE_SET_CLANGXX OR NOT VX_CODE_SET_LLD OR NOT VX_CODE_SET_RESOURCE_DIR)
    message(FATAL_ERROR "vx_add_code_set(${name}): clang++ and ld.lld are needed (scripts/install-deps.sh)")
  endif()

  set(work ${CMAKE_CURRENT_BINARY_DIR}/code_sets/${name})
  set(clang_rsp ${work}/clang.rsp)
  set(support_rsp ${work}/support.rsp)
  set(link_rsp ${work}/link.rsp)
  set(version_script ${work}/exports.ver)
  set(args_tool $<TARGET_FILE:vx_code_set_args>)

  add_custom_command(OUTPUT ${clang_rsp} ${support_rsp} ${link_rsp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    COMMAND ${args_tool} clang ${VX_CODE_SET_RESOURCE_DIR} ${clang_rsp}
    COMMAND ${args_tool} support ${VX_CODE_SET_RESOURCE_DIR} ${support_rsp}
    COMMAND ${args_tool} link ${link_rsp}
    DEPENDS vx_code_set_args
    COMMENT "Code-set arguments for ${name}"
    VERBATIM)
  add_custom_command(OUTPUT ${version_script}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    COMMAND ${args_tool} version-script ${version_script} ${CS_EXPORTS}
    DEPENDS vx_code_set_args
    COMMENT "Export list of ${name}"
    VERBATIM)

  set(include_args -I${VX_GUEST_INCLUDE_DIR} -I${VX_CODE_SET_KIT_INCLUDE_DIR})
  foreach(dir IN LISTS CS_INCLUDES)
    list(APPEND include_args -I${dir})
  endforeach()
  set(define_args)
  foreach(def IN LISTS CS_DEFINES)
    list(APPEND define_args -D${def})
  endforeach()

  set(sources ${CS_SOURCES})
  if(CS_PROBE)
    list(APPEND sources ${VX_GUEST_PROBE_SOURCE})
  endif()

  set(objects)
  set(index 0)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(GET src STEM stem)
    set(obj ${work}/${index}_${stem}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${VX_CODE_SET_CLANGXX} @${clang_rsp} -c ${src} -o ${obj}
              ${include_args} ${define_args} -MD -MF ${obj}.d
      DEPENDS ${src} ${clang_rsp}
      DEPFILE ${obj}.d
      COMMENT "Code set ${name}: ${stem}"
      VERBATIM)
    list(APPEND objects ${obj})
    math(EXPR index "${index} + 1")
  endforeach()

  set(support_obj ${work}/ps2_guest_dll_support.o)
  add_custom_command(OUTPUT ${support_obj}
    COMMAND ${VX_CODE_SET_CLANGXX} @${support_rsp} -c ${VX_GUEST_SUPPORT_SOURCE} -o ${support_obj}
            -I${VX_GUEST_INCLUDE_DIR} -MD -MF ${support_obj}.d
    DEPENDS ${VX_GUEST_SUPPORT_SOURCE} ${support_rsp}
    DEPFILE ${support_obj}.d
    COMMENT "Code set ${name}: guest support"
    VERBATIM)

  cmake_path(GET CS_OUTPUT PARENT_PATH out_dir)
  add_custom_command(OUTPUT ${CS_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${VX_CODE_SET_LLD} @${link_rsp} --version-script=${version_script}
            -o ${CS_OUTPUT} ${objects} ${support_obj}
    DEPENDS ${objects} ${support_obj} ${link_rsp} ${version_script}
    COMMENT "Code set ${name}: linking ${CS_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${CS_OUTPUT})
endfunction()

# vx_guest_symbols(OUTPUT <file> ELF <guest program> [BODY <code set body>]
#                  [COMMENT <text>])
# The guest program's addresses as GUEST_<SYMBOL> definitions
# (tests/code_set_kit/guest_symbols.cmake): a header, or with BODY a code
# set's source that includes the hand-written body after them.
set(VX_GUEST_SYMBOLS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../tests/code_set_kit/guest_symbols.cmake)
cmake_path(NORMAL_PATH VX_GUEST_SYMBOLS_SCRIPT)
function(vx_guest_symbols)
  cmake_parse_arguments(PARSE_ARGV 0 symbols "" "OUTPUT;ELF;BODY;COMMENT" "")
  set(body)
  set(comment)
  if(symbols_BODY)
    get_filename_component(body_file ${symbols_BODY} ABSOLUTE)
    set(body -DBODY=${body_file})
  endif()
  if(symbols_COMMENT)
    set(comment COMMENT ${symbols_COMMENT})
  endif()
  add_custom_command(OUTPUT ${symbols_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DNM=${VX_MIPS_NM} -DELF=${symbols_ELF} -DOUT=${symbols_OUTPUT}
            ${body} -P ${VX_GUEST_SYMBOLS_SCRIPT}
    DEPENDS ${symbols_ELF} ${VX_GUEST_SYMBOLS_SCRIPT} ${body_file}
    ${comment}
    VERBATIM)
endfunction()

# The tools and sources the guest test chain (tests/guest/run_chain.py) makes
# a guest program's code set with, as its arguments.
set(VX_GUEST_CHAIN_TOOLS
  --elfsift $<TARGET_FILE:elfsift> --mipxlate $<TARGET_FILE:mipxlate>
  --clang ${VX_CODE_SET_CLANGXX} --lld ${VX_CODE_SET_LLD}
  --args-tool $<TARGET_FILE:vx_code_set_args> --resource-dir ${VX_CODE_SET_RESOURCE_DIR}
  --include ${VX_GUEST_INCLUDE_DIR} --support-source ${VX_GUEST_SUPPORT_SOURCE}
  --probe-source ${VX_GUEST_PROBE_SOURCE})
