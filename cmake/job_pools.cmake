# Parallel compile and link jobs sized by the memory free when configuring, not only by cores: one
# compiler here peaks at about 1.7 GiB (a test file including DuckDB and Arrow), and a link of a test
# binary at about 2 GiB, so 16 jobs on a 24 GiB machine shared with other work get OOM-killed.
# QV_COMPILE_JOBS / QV_LINK_JOBS override (e.g. for several checkouts building at once).
cmake_host_system_information(RESULT qv_free_mib QUERY AVAILABLE_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT qv_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(QV_COMPILE_JOB_MIB 1800 CACHE STRING "Memory one compile job may take, in MiB")
set(QV_LINK_JOB_MIB 2500 CACHE STRING "Memory one link job may take, in MiB")

function(qv_jobs_for out per_job_mib)
  math(EXPR by_memory "${qv_free_mib} / ${per_job_mib}")
  set(jobs ${qv_cores})
  if(by_memory LESS jobs)
    set(jobs ${by_memory})
  endif()
  if(jobs LESS 1)
    set(jobs 1)
  endif()
  set(${out} ${jobs} PARENT_SCOPE)
endfunction()

if(NOT DEFINED ENV{QV_COMPILE_JOBS})
  qv_jobs_for(qv_compile_jobs ${QV_COMPILE_JOB_MIB})
else()
  set(qv_compile_jobs $ENV{QV_COMPILE_JOBS})
endif()
if(NOT DEFINED ENV{QV_LINK_JOBS})
  qv_jobs_for(qv_link_jobs ${QV_LINK_JOB_MIB})
else()
  set(qv_link_jobs $ENV{QV_LINK_JOBS})
endif()

# Ninja honours pools; other generators ignore them.
set_property(GLOBAL PROPERTY JOB_POOLS qv_compile=${qv_compile_jobs} qv_link=${qv_link_jobs})
set(CMAKE_JOB_POOL_COMPILE qv_compile)
set(CMAKE_JOB_POOL_LINK qv_link)
message(STATUS "quorvel: ${qv_compile_jobs} compile and ${qv_link_jobs} link jobs (${qv_free_mib} MiB free, ${qv_cores} cores)")
