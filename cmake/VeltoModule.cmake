# Shared build helpers: compiler flags, sanitizers, module libraries, tests and benchmarks.

add_library(velto_flags INTERFACE)
target_compile_options(velto_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                             -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                             -Wformat=2 -Wimplicit-fallthrough)
if(VELTO_WERROR)
  target_compile_options(velto_flags INTERFACE -Werror)
endif()
if(VELTO_SANITIZE STREQUAL "address")
  # float-cast-overflow is not part of "undefined" in GCC: a double from the wire cast to an
  # integer it does not fit is exactly the fault it finds.
  target_compile_options(velto_flags INTERFACE -fsanitize=address,undefined,float-cast-overflow
                                               -fno-omit-frame-pointer
                                               -fno-sanitize-recover=undefined,float-cast-overflow)
  target_link_options(velto_flags INTERFACE -fsanitize=address,undefined,float-cast-overflow)
elseif(VELTO_SANITIZE STREQUAL "thread")
  target_compile_options(velto_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(velto_flags INTERFACE -fsanitize=thread)
endif()

# Adds every direct subfolder of DIR that holds a CMakeLists.txt, recursively through
# folders without one, so nested modules (src/ingest/frames) are found too.
function(velto_add_subdirs dir)
  if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
    return()
  endif()
  file(GLOB_RECURSE _lists RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt")
  list(SORT _lists)
  foreach(_l IN LISTS _lists)
    get_filename_component(_d "${_l}" DIRECTORY)
    # A folder whose parent already has a CMakeLists.txt is that parent's business.
    get_filename_component(_parent "${_d}" DIRECTORY)
    set(_owned FALSE)
    while(NOT _parent STREQUAL "${dir}" AND NOT _parent STREQUAL "")
      if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${_parent}/CMakeLists.txt")
        set(_owned TRUE)
      endif()
      get_filename_component(_parent "${_parent}" DIRECTORY)
    endwhile()
    if(NOT _owned)
      add_subdirectory("${_d}")
    endif()
  endforeach()
endfunction()

# velto_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library velto_<name>; its headers are included as "<module path>/<header>.h" from src/.
function(velto_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(velto_${name} STATIC ${M_SOURCES})
  target_include_directories(velto_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(velto_${name} PUBLIC ${M_DEPS} PRIVATE velto_flags ${M_PRIVATE_DEPS})
endfunction()

# velto_test(<name> SOURCES ... DEPS ... [LABELS ...] [ENV ...] [WRAPPER cmd...] [TIMEOUT s])
# One GoogleTest executable registered as a single CTest test so that a wrapper (a private
# D-Bus session, a network namespace) can set up what it needs around the whole binary.
function(velto_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;WRAPPER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE velto_flags ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# velto_bench(<name> SOURCES ... DEPS ... [LABELS ...] [WRAPPER cmd]): a Google Benchmark
# executable; a CTest "smoke" run with a tiny minimum time keeps it compiling and working without
# timing anything. WRAPPER starts the smoke run (for example on a private display).
function(velto_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE velto_flags ${B_DEPS} benchmark::benchmark)
  # Benchmarks run the real programs with the tests' helpers (tests/support).
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/bench"
                                             "${PROJECT_SOURCE_DIR}/tests")
  if(VELTO_BUILD_TESTS)
    list(APPEND B_LABELS bench-smoke)
    add_test(NAME ${name}_smoke COMMAND ${B_WRAPPER} $<TARGET_FILE:${name}> --benchmark_min_time=0.001 --velto_smoke)
    set_tests_properties(${name}_smoke PROPERTIES LABELS "${B_LABELS}" TIMEOUT 300)
  endif()
endfunction()
