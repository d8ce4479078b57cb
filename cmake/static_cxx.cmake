# How the C++ libraries we build on are linked, chosen by the target that links them.
#
# The Python module shares its process with other copies of them (pyarrow brings an Arrow of any version,
# with its own Parquet, re2, snappy, thrift): it links them statically from Debian's archives and keeps
# them hidden (src/python_binding: --exclude-libs,ALL and an export list holding only the entry point),
# so that no symbol of theirs, STB_GNU_UNIQUE ones least of all, binds to another copy. A target sets
# QV_STATIC_CXX to ON for that; every other target (test programs, tools, benchmarks) links them shared,
# which links faster (QV_MODULE_STATIC_CXX=OFF links the module shared too; never for a wheel). Areas
# link the qv_arrow, qv_parquet and qv_arrow_compute targets below, never the packages' own ones. The C++ runtime is always the system's, and C libraries
# (OpenSSL, zlib, the compression libraries, libcurl, Kerberos) stay shared: nothing of theirs binds
# process-wide.

option(QV_MODULE_STATIC_CXX "Link Arrow, Parquet and the other C++ libraries into the Python module statically" ON)

# The archive Debian ships of library NAME (lib<NAME>.a), into VAR; a configure error without one.
function(qv_static_archive var name)
  find_library(QV_ARCHIVE_${name} NAMES lib${name}.a)
  if(NOT QV_ARCHIVE_${name})
    message(FATAL_ERROR "quorvel: the Python module links ${name} statically, but lib${name}.a is not installed")
  endif()
  set(${var} ${QV_ARCHIVE_${name}} PARENT_SCOPE)
endfunction()

# An imported static library NAME for archive ARCHIVE, linking LIBS after it.
function(qv_static_import name archive)
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${archive} INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

# In TARGET's INTERFACE_LINK_LIBRARIES, each FROM (a shared C++ library the static archive's package
# names) becomes TO (its static archive).
function(qv_replace_link target)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs from to)
    list(TRANSFORM libs REPLACE "^${from}$" "${to}")
  endwhile()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()

# Of the C++ libraries Arrow and Parquet need, Debian's archives of re2, Abseil, thrift and simdjson are
# not position-independent (they cannot go into a shared object): those stay shared, and the wheel's
# repair step makes them bind nothing process-wide. Snappy's archive can.
qv_static_archive(qv_snappy_archive snappy)
qv_static_import(qv_static_snappy ${qv_snappy_archive})

# libarrow.a allocates through mimalloc (a C library, shared as libarrow.so has it), which its package
# does not name; Debian ships only the runtime file.
find_library(QV_MIMALLOC NAMES libmimalloc.so.3 mimalloc REQUIRED)

qv_replace_link(Arrow::arrow_static Snappy::snappy qv_static_snappy)
set_property(TARGET Arrow::arrow_static APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${QV_MIMALLOC})

# qv_linkage(NAME SHARED STATIC): NAME links STATIC into a target whose QV_STATIC_CXX is ON, else SHARED.
function(qv_linkage name shared static)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE "$<IF:$<BOOL:$<TARGET_PROPERTY:QV_STATIC_CXX>>,${static},${shared}>")
endfunction()
qv_linkage(qv_arrow Arrow::arrow_shared Arrow::arrow_static)
qv_linkage(qv_parquet Parquet::parquet_shared Parquet::parquet_static)
if(TARGET ArrowCompute::arrow_compute_shared)
  qv_linkage(qv_arrow_compute ArrowCompute::arrow_compute_shared ArrowCompute::arrow_compute_static)
endif()
