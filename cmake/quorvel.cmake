# Shared build rules. Every area under src/ is one static library made with qv_library();
# tests are registered with qv_gtest() and fuzz targets with qv_fuzzer().

find_package(Threads REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.SABIModule)
find_package(Arrow CONFIG REQUIRED)
find_package(ArrowCompute CONFIG QUIET)
find_package(Parquet CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(simdjson CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ROARING IMPORTED_TARGET roaring)
pkg_check_modules(GSSAPI IMPORTED_TARGET krb5-gssapi)
include(GoogleTest)

# DuckDB's CMake package is broken in Debian; link the shared library directly.
find_library(QV_DUCKDB_LIB duckdb REQUIRED)
add_library(qv_duckdb INTERFACE)
target_link_libraries(qv_duckdb INTERFACE ${QV_DUCKDB_LIB})

include(${CMAKE_CURRENT_LIST_DIR}/dependency_versions.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/static_cxx.cmake)

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-error=deprecated-declarations)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND QV_WARNINGS -Wno-unused-command-line-argument)
endif()

# Debug sections are nearly all of a test binary's size (~300 MB each): keep them compressed on disk.
add_compile_options(-gz=zlib)
add_link_options(-Wl,--compress-debug-sections=zlib)

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NOT QV_FUZZ)
  find_program(QV_MOLD mold)
  if(QV_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# qv_library(area SOURCES ... [DEPS ...]) -> static library qv_<area>
function(qv_library area)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${area} STATIC ${A_SOURCES})
  target_include_directories(qv_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(qv_${area} PRIVATE ${QV_WARNINGS})
  target_link_libraries(qv_${area} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# qv_gtest(name SOURCES ... [LIBS ...]) -> GoogleTest executable, run by ctest (label "unit")
function(qv_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(QV_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
  add_dependencies(qv_unit_tests ${name})
endfunction()

# qv_fuzzer(name SOURCES ... [LIBS ...]) -> libFuzzer executable fuzz_<name>, built only with QV_FUZZ
function(qv_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${A_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(qv_fuzzers fuzz_${name})
endfunction()

# Adds every immediate subdirectory of DIR that has a CMakeLists.txt, in name order.
function(qv_add_subdirectories dir)
  file(GLOB children RELATIVE ${dir} ${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(sub ${child} DIRECTORY)
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()
