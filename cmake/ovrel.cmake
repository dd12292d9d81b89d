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

set(OVREL_IMAGE_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-stack-protector -fno-common
  -fpic -fvisibility=hidden -include ${OVREL_ROOT}/include/image_visibility.h
  -marm -march=armv5te -mfloat-abi=soft -mno-unaligned-access
  -O2 -ffunction-sections -fdata-sections -Wall -Wextra -DOVREL_IMAGE=1)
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
    $<$<COMPILE_LANGUAGE:ASM>:-marm -march=armv5te -mfloat-abi=soft>)
  target_include_directories(${name}_image PRIVATE ${OVREL_ROOT}/include ${OVREL_ROOT})
  set_property(GLOBAL APPEND PROPERTY OVREL_IMAGE_TARGETS ${name}_image)
endfunction()

# ovrel_layer(NAME SOURCES...): a layer that runs both in the image and in hosted programs.
function(ovrel_layer name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${OVREL_LAYER_FLAGS})
  target_include_directories(${name} PUBLIC ${OVREL_ROOT}/include ${OVREL_ROOT})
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

# ovrel_unit_test(NAME SOURCES... [LIBS libs...]): a GoogleTest program run by ctest, natively in
# the host tree and under qemu-arm in the ARM tree.
function(ovrel_unit_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${OVREL_ROOT}/include ${OVREL_ROOT} ${OVREL_ROOT}/tests)
  if(OVREL_ARM)
    target_link_options(${name} PRIVATE -static)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit
    ENVIRONMENT "OVREL_TEST_DATA=${CMAKE_CURRENT_BINARY_DIR}")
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
  set(OVREL_MKIMAGE_CONFIG ${CMAKE_BINARY_DIR}/mkimage.conf CACHE INTERNAL "")
  file(GENERATE OUTPUT ${OVREL_MKIMAGE_CONFIG} CONTENT
"archive=$<TARGET_FILE:ovrel_image>
linker_script=${OVREL_ROOT}/startup/image.ld
libfdt=${OVREL_LIBFDT_ARM_DIR}/usr/lib/arm-linux-gnueabi/libfdt.a
libgcc=${libgcc}
cc=${CMAKE_C_COMPILER}
ld=arm-linux-gnueabi-ld
objcopy=arm-linux-gnueabi-objcopy
readelf=arm-linux-gnueabi-readelf
xzdec=${OVREL_HOST_BUILD}/tools/xzdec
")
endfunction()
