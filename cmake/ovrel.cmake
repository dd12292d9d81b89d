# Build conventions shared by every folder.
#
# Each layer's sources are built twice over:
#  - as a static library for programs that run under an operating system (unit tests, host tools,
#    the benchmark): the host tree builds it with sanitizers, the ARM tree for qemu-arm;
#  - in the ARM tree only, once more as objects for the boot image: freestanding, position
#    independent, ARMv5TE, no unaligned accesses (the image runs with the MMU off).

set(OVREL_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(OVREL_ROOT ${OVREL_ROOT} ABSOLUTE)

option(OVREL_SANITIZE "Build host programs with AddressSanitizer and UBSan" ON)
set(OVREL_HOST_BUILD "" CACHE PATH "Host build tree (the ARM tree takes its host tools from there)")
set(OVREL_LIBFDT_ARM_DIR ${OVREL_ROOT}/build/deps/libfdt-armel CACHE PATH "Unpacked armel libfdt-dev")

# The cross tools beside the compiler, named once for every folder and for tools/mkimage.
if(OVREL_ARM)
  foreach(tool ld objcopy readelf nm)
    string(TOUPPER ${tool} upper)
    find_program(OVREL_ARM_${upper} arm-linux-gnueabi-${tool} REQUIRED)
  endforeach()
endif()

# Freestanding, position independent code that runs with the MMU off; the image builds its C++
# with these and -march=${OVREL_IMAGE_ARCH}, bare-metal test programs with an architecture of
# their own.
set(OVREL_IMAGE_ARCH armv5te)
set(OVREL_FREESTANDING_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-stack-protector -fno-common
  -fpic -fvisibility=hidden -include ${OVREL_ROOT}/include/image_visibility.h
  -marm -mfloat-abi=soft -mno-unaligned-access -O2 -Wall -Wextra)
set(OVREL_IMAGE_FLAGS ${OVREL_FREESTANDING_FLAGS} -march=${OVREL_IMAGE_ARCH}
  -ffunction-sections -fdata-sections -DOVREL_IMAGE=1)
set(OVREL_IMAGE_ASM_FLAGS -marm -march=${OVREL_IMAGE_ARCH} -mfloat-abi=soft)
set(OVREL_LAYER_FLAGS -fno-exceptions -fno-rtti -Wall -Wextra)

if(NOT OVREL_ARM AND OVREL_SANITIZE)
  set(OVREL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${OVREL_SANITIZER_FLAGS})
  add_link_options(${OVREL_SANITIZER_FLAGS})
endif()

set_property(GLOBAL PROPERTY OVREL_IMAGE_TARGETS "")

function(ovrel_image_objects name)
  add_library(${name}_image OBJECT ${ARGN})
  target_compile_options(${name}_image PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${OVREL_IMAGE_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${OVREL_IMAGE_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${OVREL_IMAGE_ASM_FLAGS}>)
  target_include_directories(${name}_image PRIVATE ${OVREL_ROOT})
  set_property(GLOBAL APPEND PROPERTY OVREL_IMAGE_TARGETS ${name}_image)
endfunction()

# ovrel_layer(NAME SOURCES...): a layer that runs both in the image and in hosted programs.
function(ovrel_layer name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${OVREL_LAYER_FLAGS})
  target_include_directories(${name} PUBLIC ${OVREL_ROOT})
  if(OVREL_ARM)
    ovrel_image_objects(${name} ${ARGN})
  endif()
endfunction()

# ovrel_image_only(NAME SOURCES...): code that exists only inside the image (assembly, C ABI names).
function(ovrel_image_only name)
  if(OVREL_ARM)
    ovrel_image_objects(${name} ${ARGN})
  endif()
endfunction()

# Time limits of the tests that run no QEMU system boot: every unit test takes seconds at most,
# so a hung one fails within a minute or two instead of at the command's limit; under qemu-arm
# the same program runs several times slower.
if(OVREL_ARM)
  set(OVREL_UNIT_TIMEOUT 120)
else()
  set(OVREL_UNIT_TIMEOUT 60)
endif()

# ovrel_unit_test(NAME SOURCES... [LIBS libs...] [TIMEOUT seconds]): a GoogleTest program run by
# ctest, natively in the host tree and under qemu-arm in the ARM tree, within OVREL_UNIT_TIMEOUT
# unless TIMEOUT says otherwise. Linked dynamically in both: qemu-arm finds the armel C library
# through its -L root, and a static link would draw glibc's warnings about the name lookups
# inside GoogleTest's result streaming.
function(ovrel_unit_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${OVREL_UNIT_TIMEOUT})
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${OVREL_ROOT})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "OVREL_TEST_DATA=${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# ovrel_bound_decoder(OUTPUT): in the ARM tree, the decoder's image objects (the image's flags)
# with the arena and the image's own memory routines, bound into the one object OUTPUT whose
# routines' standard names are local to it. A hosted ARM program that links it runs the decoder
# as the image runs it, while the rest of the program, and any library beside it, keeps the C
# library's routines.
function(ovrel_bound_decoder output)
  set(routines memcpy memmove memset memcmp memchr strlen strnlen strcmp strncmp strchr
               strrchr strstr)
  list(TRANSFORM routines PREPEND --localize-symbol=)
  set(objects $<TARGET_OBJECTS:ovrel_xz_image> $<TARGET_OBJECTS:ovrel_arena_image>
              $<TARGET_OBJECTS:ovrel_string_routines_image>)
  add_custom_command(OUTPUT ${output}
    COMMAND ${OVREL_ARM_LD} -r -o ${output} ${objects}
    COMMAND ${OVREL_ARM_OBJCOPY} ${routines} ${output}
    DEPENDS ovrel_xz_image ovrel_arena_image ovrel_string_routines_image ${objects}
    COMMAND_EXPAND_LISTS
    COMMENT "Binding the decoder's image objects into ${output}")
endfunction()

# ovrel_processor_rows(VAR): the names of the processor table's rows, in table order, as
# startup/cpu_ops_table.S writes them (cpu_ops_row NAME, ...). Tests pick rows by name.
function(ovrel_processor_rows var)
  set(table ${OVREL_ROOT}/startup/cpu_ops_table.S)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} lines REGEX "^  cpu_ops_row [a-z0-9_]+,")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^  cpu_ops_row ([a-z0-9_]+),.*" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no rows found in ${table}")
  endif()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# ovrel_case_tests(PREFIX SCRIPT [TIMEOUT seconds] [LABELS more...] ARGS args...): a script that
# runs one named case at a time, one ctest test PREFIX.CASE each, for every name that
# `SCRIPT --list` prints; each test is labelled system and LABELS.
# A case that exits with 77 (nothing to run it on) counts as skipped.
function(ovrel_case_tests prefix script)
  cmake_parse_arguments(C "" "TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT C_TIMEOUT)
    set(C_TIMEOUT 180)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  execute_process(COMMAND python3 ${script} --list OUTPUT_VARIABLE cases
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" cases "${cases}")
  foreach(case ${cases})
    add_test(NAME ${prefix}.${case} COMMAND python3 ${script} ${case} ${C_ARGS})
    set_tests_properties(${prefix}.${case} PROPERTIES LABELS "system;${C_LABELS}" SKIP_RETURN_CODE 77
                         TIMEOUT ${C_TIMEOUT} ENVIRONMENT QEMU_AUDIO_DRV=none)
  endforeach()
endfunction()

# The boot image: every image object in one archive, linked by tools/mkimage around a kernel.
function(ovrel_finish_image)
  if(NOT OVREL_ARM)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY OVREL_IMAGE_TARGETS)
  set(objects "")
  foreach(t ${targets})
    list(APPEND objects $<TARGET_OBJECTS:${t}>)
  endforeach()
  add_library(ovrel_image STATIC ${objects})
  set_target_properties(ovrel_image PROPERTIES LINKER_LANGUAGE CXX)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
                  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The linker script takes the image's geometry from include/image_layout.h.
  set(OVREL_LINKER_SCRIPT ${CMAKE_BINARY_DIR}/image/image.ld CACHE INTERNAL "")
  add_custom_command(OUTPUT ${OVREL_LINKER_SCRIPT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/image
    COMMAND ${CMAKE_C_COMPILER} -E -P -x assembler-with-cpp -I${OVREL_ROOT}
            -MD -MF ${OVREL_LINKER_SCRIPT}.d -MT ${OVREL_LINKER_SCRIPT}
            ${OVREL_ROOT}/startup/image.ld.S -o ${OVREL_LINKER_SCRIPT}
    DEPENDS ${OVREL_ROOT}/startup/image.ld.S
    DEPFILE ${OVREL_LINKER_SCRIPT}.d
    COMMENT "Preprocessing the image's linker script")
  set(OVREL_MKIMAGE_CONFIG ${CMAKE_BINARY_DIR}/mkimage.conf CACHE INTERNAL "")
  file(GENERATE OUTPUT ${OVREL_MKIMAGE_CONFIG} CONTENT
"archive=$<TARGET_FILE:ovrel_image>
linker_script=${OVREL_LINKER_SCRIPT}
libfdt=${OVREL_LIBFDT_ARM_DIR}/usr/lib/arm-linux-gnueabi/libfdt.a
libgcc=${libgcc}
cc=${CMAKE_C_COMPILER}
ld=${OVREL_ARM_LD}
objcopy=${OVREL_ARM_OBJCOPY}
readelf=${OVREL_ARM_READELF}
xzdec=${OVREL_HOST_BUILD}/tools/xzdec
")
  # The sample: the padded test kernel (its zero-initialised size beside it, in .extra).
  string(REGEX REPLACE "[.]bin$" ".extra" extra ${OVREL_TEST_KERNEL_PADDED})
  ovrel_build_image(ovrel_test_image NAME ovrel-test KERNEL ${OVREL_TEST_KERNEL_PADDED}
                    EXTRA ${extra} DEPENDS test_kernel)
endfunction()

# ovrel_build_image(TARGET NAME KERNEL FILE EXTRA FILE [DEPENDS ...]): an image around a kernel,
# at build/arm/image/NAME.img, with its ELF, map and symbols under build/arm/image/NAME/.
function(ovrel_build_image target)
  cmake_parse_arguments(I "" "NAME;KERNEL;EXTRA" "DEPENDS" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/image)
  set(img ${dir}/${I_NAME}.img)
  add_custom_command(OUTPUT ${img} ${dir}/${I_NAME}/symbols.txt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND sh -c "${OVREL_ROOT}/tools/mkimage ${I_KERNEL} ${img} --extra-size $(cat ${I_EXTRA}) --build ${CMAKE_BINARY_DIR} --keep ${dir}/${I_NAME}"
    COMMAND sh -c "${OVREL_ARM_NM} ${dir}/${I_NAME}/image.elf > ${dir}/${I_NAME}/symbols.txt"
    DEPENDS ovrel_image ${I_KERNEL} ${I_EXTRA} ${OVREL_ROOT}/tools/mkimage ${OVREL_ROOT}/tools/image_relocs.py
            ${OVREL_LINKER_SCRIPT} ${OVREL_HOST_BUILD}/tools/xzdec ${I_DEPENDS}
    COMMENT "Building the boot image ${I_NAME}.img"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${img})
endfunction()
