# The launcher on musl (BRISEL_LIBC=musl), the build that is copied onto a
# phone: a static 32-bit ARM program whose C library makes no call that
# Android's app filter refuses (glibc's start-up alone makes set_robust_list
# and rseq, refused on every release). README.md, "Building for Android".
#
# The armhf cross compiler builds it with Debian's musl-dev:armhf, given
# musl's headers, start files and library in place of the armhf glibc
# tree's: with -nostdinc and the header directories in order (the C++
# compiler's own first), and with -nostdlib and musl's start and end files
# put around the link by cmake/musl/link-program. (Debian's musl-gcc wrapper
# is for C only: its -nostdinc drops the C++ headers.) Only the launcher and its
# sources (brisel_core_musl) use musl; the test programs stay on the armhf
# glibc tree and start this launcher, so every launch test runs against it.
# talloc is compiled from its sources (scripts/talloc-source), as musl has
# no talloc. The launcher needs no C++ run-time: it links the C library and
# libgcc only, so a use of libstdc++ fails the link.

if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "arm" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "BRISEL_LIBC=musl needs the armhf cross tool chain (-DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake)")
endif()
if(BRISEL_STATIC OR BRISEL_ANDROID_LOG OR BRISEL_SANITIZE OR BRISEL_FUZZ)
  message(FATAL_ERROR "BRISEL_LIBC=musl is a static build of its own: it cannot be combined with BRISEL_STATIC, BRISEL_ANDROID_LOG or the sanitizers")
endif()

set(BRISEL_MUSL_DIR_NAME "arm-linux-musleabihf" CACHE STRING "Debian's directory name of musl for the target")
set(MUSL_INCLUDE_DIR /usr/include/${BRISEL_MUSL_DIR_NAME})
set(MUSL_LIBRARY_DIR /usr/lib/${BRISEL_MUSL_DIR_NAME})
if(NOT EXISTS ${MUSL_INCLUDE_DIR}/stdlib.h OR NOT EXISTS ${MUSL_LIBRARY_DIR}/libc.a)
  message(FATAL_ERROR "BRISEL_LIBC=musl needs musl for armhf in ${MUSL_INCLUDE_DIR} and ${MUSL_LIBRARY_DIR} (Debian: musl-dev:armhf)")
endif()

set(BRISEL_TALLOC_SOURCE "" CACHE PATH "talloc's sources (talloc.c, talloc.h) for BRISEL_LIBC=musl: scripts/talloc-source prints it")
if(NOT EXISTS "${BRISEL_TALLOC_SOURCE}/talloc.c" OR NOT EXISTS "${BRISEL_TALLOC_SOURCE}/talloc.h"
   OR NOT EXISTS "${BRISEL_TALLOC_SOURCE}/wscript")
  message(FATAL_ERROR "BRISEL_LIBC=musl needs talloc's sources: -DBRISEL_TALLOC_SOURCE=$(scripts/talloc-source)")
endif()
file(STRINGS "${BRISEL_TALLOC_SOURCE}/wscript" talloc_version_line REGEX "^VERSION = '[0-9]+\\.[0-9]+\\.[0-9]+'")
if(NOT talloc_version_line MATCHES "'([0-9]+)\\.([0-9]+)\\.([0-9]+)'")
  message(FATAL_ERROR "${BRISEL_TALLOC_SOURCE}/wscript names no talloc version")
endif()
set(talloc_version_definitions TALLOC_BUILD_VERSION_MAJOR=${CMAKE_MATCH_1}
    TALLOC_BUILD_VERSION_MINOR=${CMAKE_MATCH_2} TALLOC_BUILD_VERSION_RELEASE=${CMAKE_MATCH_3})
message(STATUS "musl launcher: talloc ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3} from ${BRISEL_TALLOC_SOURCE}")

# What the compiler says of its own files.
function(musl_compiler_file variable option)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${option} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT EXISTS "${path}")
    message(FATAL_ERROR "BRISEL_LIBC=musl: ${CMAKE_CXX_COMPILER} ${option} names no file")
  endif()
  set(${variable} ${path} PARENT_SCOPE)
endfunction()
musl_compiler_file(MUSL_COMPILER_INCLUDE_DIR -print-file-name=include)
musl_compiler_file(MUSL_CRTBEGIN -print-file-name=crtbegin.o)
musl_compiler_file(MUSL_CRTEND -print-file-name=crtend.o)
musl_compiler_file(MUSL_LIBGCC -print-libgcc-file-name)
musl_compiler_file(MUSL_LIBGCC_EH -print-file-name=libgcc_eh.a)

# The header directories, in the compiler's own order: the C++ compiler's
# (libstdc++'s, which are only templates and inline code here) first for
# C++, as libstdc++'s <cstdlib> and kin reach the C library's headers with
# #include_next; then musl's; then the compiler's own (its intrinsics).
set(musl_include_options "")
foreach(directory IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(directory MATCHES "/c\\+\\+/")
    list(APPEND musl_include_options "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-isystem ${directory}>")
  endif()
endforeach()
if(musl_include_options STREQUAL "")
  message(FATAL_ERROR "BRISEL_LIBC=musl: cannot tell the C++ compiler's own header directories")
endif()
list(APPEND musl_include_options "SHELL:-isystem ${MUSL_INCLUDE_DIR}"
     "SHELL:-isystem ${MUSL_COMPILER_INCLUDE_DIR}")

# What every program and library on musl is compiled and linked with.
# libstdc++'s configuration headers ask __GLIBC_PREREQ about the glibc they
# were configured for; every answer is "yes", which only selects
# declarations musl has too.
add_library(brisel_musl INTERFACE)
target_compile_options(brisel_musl INTERFACE -nostdinc ${musl_include_options}
  "$<$<COMPILE_LANGUAGE:CXX>:-D__GLIBC_PREREQ(maj,min)=1>")
target_link_options(brisel_musl INTERFACE -static -no-pie -nostdlib)
target_link_libraries(brisel_musl INTERFACE
  -Wl,--start-group ${MUSL_LIBRARY_DIR}/libc.a ${MUSL_LIBGCC} ${MUSL_LIBGCC_EH} -Wl,--end-group)

# Makes `target`, a program that links brisel_musl, link with musl's start
# files before its objects and its end files after its libraries.
function(brisel_musl_program target)
  set(start "${MUSL_LIBRARY_DIR}/crt1.o ${MUSL_LIBRARY_DIR}/crti.o ${MUSL_CRTBEGIN}")
  set(end "${MUSL_CRTEND} ${MUSL_LIBRARY_DIR}/crtn.o")
  set(launcher ${PROJECT_SOURCE_DIR}/cmake/musl/link-program "${start}" "${end}")
  set_target_properties(${target} PROPERTIES C_LINKER_LAUNCHER "${launcher}"
                        CXX_LINKER_LAUNCHER "${launcher}")
endfunction()

# talloc, compiled directly with a small stand-in for samba's lib/replace
# (cmake/musl/replace.h). Its warnings are its own: it takes the project's
# baseline but not brisel_warnings, and is compiled with -w.
add_library(brisel_musl_talloc STATIC ${BRISEL_TALLOC_SOURCE}/talloc.c)
target_include_directories(brisel_musl_talloc PUBLIC ${BRISEL_TALLOC_SOURCE}
  PRIVATE ${PROJECT_SOURCE_DIR}/cmake/musl)
target_compile_definitions(brisel_musl_talloc PRIVATE ${talloc_version_definitions})
target_compile_options(brisel_musl_talloc PRIVATE -w)
target_link_libraries(brisel_musl_talloc PUBLIC brisel_musl brisel_baseline)

# talloc's own test suite on this build of it, run once by scripts/test-all
# (step arm-musl, CTest label "talloc").
add_executable(talloc_musl_testsuite ${BRISEL_TALLOC_SOURCE}/testsuite.c ${BRISEL_TALLOC_SOURCE}/testsuite_main.c)
target_include_directories(talloc_musl_testsuite PRIVATE ${PROJECT_SOURCE_DIR}/cmake/musl)
target_compile_definitions(talloc_musl_testsuite PRIVATE ${talloc_version_definitions})
target_compile_options(talloc_musl_testsuite PRIVATE -w)
target_link_libraries(talloc_musl_testsuite PRIVATE brisel_musl_talloc)
brisel_musl_program(talloc_musl_testsuite)

# The launcher's sources once more, on musl.
add_library(brisel_core_musl STATIC ${BRISEL_SOURCES})
target_include_directories(brisel_core_musl PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(brisel_core_musl PUBLIC brisel_contract brisel_musl_talloc brisel_musl brisel_baseline
                      PRIVATE brisel_warnings)
target_compile_definitions(brisel_core_musl PUBLIC BRISEL_VERSION="${PROJECT_VERSION}")
