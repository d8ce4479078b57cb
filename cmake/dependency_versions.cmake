# The versions of Arrow, Parquet and DuckDB the code is written for. The engine uses DuckDB's internal
# C++ headers, which carry no compatibility promise, and Arrow's C++ API changes with its major
# version: another version stops the configure here, naming both, instead of failing in a compile
# or at run time.
set(QV_ARROW_SERIES 25)     # any 25.x
set(QV_PARQUET_SERIES 25)   # released with Arrow
set(QV_DUCKDB_SERIES 2.0)   # any 2.0.x

# Fails unless `found` is `series` or `series.<more>`.
function(qv_require_series what found series)
  string(REPLACE "." "\\." series_re "${series}")
  if(NOT found MATCHES "^${series_re}(\\.|$)")
    if(found STREQUAL "")
      set(found "no version")
    endif()
    message(FATAL_ERROR "quorvel is written for ${what} ${series}.x, found ${what} ${found}. "
      "Build against ${what} ${series}.x (tools/root-packages.txt makes the toolchain root), or port the "
      "code to the found version and update the expected one in cmake/dependency_versions.cmake.")
  endif()
  message(STATUS "quorvel: ${what} ${found} (written for ${series}.x)")
endfunction()

qv_require_series(Arrow "${Arrow_VERSION}" ${QV_ARROW_SERIES})
qv_require_series(Parquet "${Parquet_VERSION}" ${QV_PARQUET_SERIES})

# DuckDB's CMake package is not used (see quorvel.cmake): the library says its own version. Asked
# again only when the library file changes.
file(TIMESTAMP "${QV_DUCKDB_LIB}" qv_duckdb_stamp "%s" UTC)
if(NOT QV_DUCKDB_VERSION_KEY STREQUAL "${QV_DUCKDB_LIB}@${qv_duckdb_stamp}")
  try_run(qv_duckdb_ran qv_duckdb_built
    SOURCE_FROM_CONTENT duckdb_version.c
      "#include <duckdb.h>\n#include <stdio.h>\nint main(void) { puts(duckdb_library_version()); return 0; }\n"
    LINK_LIBRARIES "${QV_DUCKDB_LIB}"
    COMPILE_OUTPUT_VARIABLE qv_duckdb_compile_output
    RUN_OUTPUT_VARIABLE qv_duckdb_version_output)
  if(NOT qv_duckdb_built OR NOT qv_duckdb_ran EQUAL 0)
    message(FATAL_ERROR "quorvel: cannot ask ${QV_DUCKDB_LIB} for its version:\n${qv_duckdb_compile_output}")
  endif()
  string(STRIP "${qv_duckdb_version_output}" qv_duckdb_version)
  string(REGEX REPLACE "^v" "" qv_duckdb_version "${qv_duckdb_version}")
  set(QV_DUCKDB_VERSION "${qv_duckdb_version}" CACHE INTERNAL "DuckDB's version")
  set(QV_DUCKDB_VERSION_KEY "${QV_DUCKDB_LIB}@${qv_duckdb_stamp}" CACHE INTERNAL "what QV_DUCKDB_VERSION was read from")
endif()
qv_require_series(DuckDB "${QV_DUCKDB_VERSION}" ${QV_DUCKDB_SERIES})
