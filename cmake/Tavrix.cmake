# Build helpers shared by every target of ours.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

if(TAVRIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVRIX_SANITIZE STREQUAL "thread")
  # Asio uses standalone fences, which g++ warns about under TSan.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT TAVRIX_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "TAVRIX_SANITIZE must be none, address or thread")
endif()

# Warnings as errors for our own code only.
function(tavrix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O3 reports std::string's own inlined copies as overlapping
    # (a known false positive of its -Wrestrict).
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# tavrix_library(name [STATIC|INTERFACE] SOURCES ... LIBS ... [PUBLIC_INCLUDE dir])
# The include folder defaults to <folder>/include.
function(tavrix_library name)
  cmake_parse_arguments(L "INTERFACE" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  if(L_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  else()
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
    tavrix_warnings(${name})
  endif()
endfunction()

# tavrix_test(name SOURCES ... LIBS ... [LABELS ...] [PROPERTIES ...])
# Each test binary is a GoogleTest program; its cases are discovered for CTest.
# The label "unit" marks tests that run under the sanitizer builds too.
function(tavrix_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TAVRIX_TEST_DATA="${TAVRIX_TEST_DATA}"
    TAVRIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVRIX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  tavrix_warnings(${name})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${T_PROPERTIES})
  # Discovery flattens a list-valued property into separate words, so the
  # labels are set once the cases are known.
  set(_labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${_labels_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_labels_file}")
endfunction()
