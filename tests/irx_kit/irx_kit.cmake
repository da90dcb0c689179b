# The IRX kit: IOP modules built from C or assembly by the MIPS cross
# compiler, linked at 0 with their relocations kept and turned into IRX files.
#
# vx_add_irx(<name> SOURCES <files...> [DEFINES <d...>] [HEADERS <files...>]
#            [OUTPUT_DIR <dir>])
#   makes <dir>/<name>.irx (and <name>.elf) and the target irx_<name>; it is
#   made again when one of HEADERS changes.
# vx_add_iop_object(<name> SOURCE <file> [OUTPUT_DIR <dir>])
#   makes the relocatable object <dir>/<name>.o of one C file.

set(VX_IRX_KIT_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(VX_IRX_GCC NAMES mipsel-linux-gnu-gcc REQUIRED)
set(VX_IRX_FLAGS -march=r3000 -msoft-float -O2 -G0 -fno-pic -mno-abicalls
    -mno-check-zero-division -ffreestanding -fno-builtin -fno-toplevel-reorder
    -fno-tree-loop-distribute-patterns -I${VX_IRX_KIT_DIR})

if(NOT TARGET vx_irx_fix)
  add_executable(vx_irx_fix ${VX_IRX_KIT_DIR}/irx_fix.cpp)
endif()

function(vx_add_irx name)
  cmake_parse_arguments(I "" "OUTPUT_DIR" "SOURCES;DEFINES;HEADERS" ${ARGN})
  if(NOT I_OUTPUT_DIR)
    set(I_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/irx)
  endif()
  set(sources)
  foreach(s ${I_SOURCES})
    get_filename_component(s ${s} ABSOLUTE)
    list(APPEND sources ${s})
  endforeach()
  set(defines)
  foreach(d ${I_DEFINES})
    list(APPEND defines -D${d})
  endforeach()
  set(elf ${I_OUTPUT_DIR}/${name}.elf)
  set(irx ${I_OUTPUT_DIR}/${name}.irx)
  add_custom_command(OUTPUT ${irx}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${I_OUTPUT_DIR}
    COMMAND ${VX_IRX_GCC} ${VX_IRX_FLAGS} ${defines} -nostdlib -static -Wl,--build-id=none
            -Wl,--emit-relocs -Wl,-z,max-page-size=16 -Wl,-z,common-page-size=16 -T ${VX_IRX_KIT_DIR}/irx.ld -o ${elf} ${sources}
    COMMAND $<TARGET_FILE:vx_irx_fix> ${elf} ${irx}
    DEPENDS ${sources} ${I_HEADERS} vx_irx_fix ${VX_IRX_KIT_DIR}/irx.ld
            ${VX_IRX_KIT_DIR}/irx_kit.inc ${VX_IRX_KIT_DIR}/irx_kit.h
    COMMENT "IRX module ${name}"
    VERBATIM)
  add_custom_target(irx_${name} DEPENDS ${irx})
endfunction()

function(vx_add_iop_object name)
  cmake_parse_arguments(I "" "OUTPUT_DIR;SOURCE" "" ${ARGN})
  if(NOT I_OUTPUT_DIR)
    set(I_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/irx)
  endif()
  get_filename_component(source ${I_SOURCE} ABSOLUTE)
  set(object ${I_OUTPUT_DIR}/${name}.o)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${I_OUTPUT_DIR}
    COMMAND ${VX_IRX_GCC} ${VX_IRX_FLAGS} -c -o ${object} ${source}
    DEPENDS ${source} ${VX_IRX_KIT_DIR}/irx_kit.inc ${VX_IRX_KIT_DIR}/irx_kit.h
    COMMENT "IOP object ${name}"
    VERBATIM)
  add_custom_target(irx_${name} DEPENDS ${object})
endfunction()
