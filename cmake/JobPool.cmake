# Compiles and links share one Ninja job pool sized by memory as well as by
# cores. A unity batch of the engine is one compiler process of several GB, and
# a build that starts as many of them as there are cores is killed by the
# kernel's out-of-memory killer on a machine with 8 cores and 8-16 GB, with a
# message that does not say why.
#
# Pool size = min(cores, usable memory / peak memory of one job), at least 1.
# Usable memory is the smaller of MemAvailable and what the memory cgroups of
# this process (v1 or v2, the process's own and every ancestor) still allow,
# less a reserve for ninja, the custom commands and the rest of the system.
# It is read again at every configure: the build scripts configure before they
# build. KORVANIS_BUILD_JOBS sets the pool outright; KORVANIS_BUILD_JOB_MB the
# peak per job (its default is measured, per tree, in korvanis_job_peak_mb).

set(KORVANIS_BUILD_JOBS "" CACHE STRING
  "Compile and link jobs run at once (empty: from the cores and the memory available at configure time)")
set(KORVANIS_BUILD_JOB_MB "" CACHE STRING
  "Peak resident memory of one compile or link job in MB (empty: the measured figure for this tree)")

# Bytes the memory cgroups of this process still allow (not counting reclaimable
# page cache), or empty when no limit is set.
function(korvanis_cgroup_headroom out)
  set(best "")
  if(NOT EXISTS /proc/self/cgroup)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(STRINGS /proc/self/cgroup lines)
  foreach(line IN LISTS lines)
    set(dir "")
    set(limit_file "")
    set(usage_file "")
    set(cache_key "")
    if(line MATCHES "^0::(.*)$")
      set(rel "${CMAKE_MATCH_1}")
      foreach(mount /sys/fs/cgroup /sys/fs/cgroup/unified)
        if(EXISTS "${mount}/cgroup.controllers")
          set(dir "${mount}${rel}")
          set(root "${mount}")
          break()
        endif()
      endforeach()
      set(limit_file memory.max)
      set(usage_file memory.current)
      set(cache_key file)
    elseif(line MATCHES "^[0-9]+:([^:]*,)?memory(,[^:]*)?:(.*)$")
      set(rel "${CMAKE_MATCH_3}")
      set(dir "/sys/fs/cgroup/memory${rel}")
      set(root /sys/fs/cgroup/memory)
      set(limit_file memory.limit_in_bytes)
      set(usage_file memory.usage_in_bytes)
      set(cache_key total_cache)
    endif()
    # Walk from the process's own cgroup up to the root of the hierarchy
    # ("/" as the process's path is the root itself).
    string(REGEX REPLACE "/+$" "" dir "${dir}")
    while(dir AND IS_DIRECTORY "${dir}")
      if(EXISTS "${dir}/${limit_file}" AND EXISTS "${dir}/${usage_file}")
        file(READ "${dir}/${limit_file}" limit)
        string(STRIP "${limit}" limit)
        # v1 reports "no limit" as a huge page-rounded number; v2 as "max".
        if(limit MATCHES "^[0-9]+$" AND limit LESS 1000000000000000)
          file(READ "${dir}/${usage_file}" usage)
          string(STRIP "${usage}" usage)
          set(cache 0)
          if(EXISTS "${dir}/memory.stat")
            file(STRINGS "${dir}/memory.stat" stat REGEX "^${cache_key} ")
            if(stat MATCHES "^${cache_key} ([0-9]+)")
              set(cache "${CMAKE_MATCH_1}")
            endif()
          endif()
          math(EXPR room "(${limit} - ${usage} + ${cache}) / 1048576")
          if(best STREQUAL "" OR room LESS best)
            set(best ${room})
          endif()
        endif()
      endif()
      if(dir STREQUAL root)
        break()
      endif()
      get_filename_component(parent "${dir}" DIRECTORY)
      string(LENGTH "${root}" root_length)
      string(LENGTH "${parent}" parent_length)
      if(parent_length LESS root_length)
        break()
      endif()
      set(dir "${parent}")
    endwhile()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Peak resident memory of the largest job of a tree, in MB, for its unity
# batch size: a line through the peaks measured at 16, 32 and 64 sources a
# batch (two of them for each tree; docs/building.md gives them),
# plus a tenth for margin.
# Without batches the largest job is a single source of well under 1 GB.
function(korvanis_job_peak_mb out)
  set(batch 1)
  if(KORVANIS_UNITY)
    set(batch ${KORVANIS_UNITY_BATCH})
  endif()
  if(KORVANIS_SANITIZE OR KORVANIS_FUZZ)
    # clang -O1, AddressSanitizer and UndefinedBehaviorSanitizer: 1.9 GB at 16, 3.4 GB at 64
    set(base 1380)
    set(per_source 32)
  elseif(KORVANIS_TSAN)
    # clang -O0, ThreadSanitizer: 2.7 GB at 32, 4.7 GB at 64
    set(base 730)
    set(per_source 63)
  else()
    # g++ -O2 (Release): 2.3 GB at 16, 2.8 GB at 32, 3.8 GB at 64
    set(base 1750)
    set(per_source 33)
  endif()
  math(EXPR mb "(${base} + ${per_source} * ${batch}) * 11 / 10")
  # The sources compiled outside the batches take up to 0.9 GB on their own.
  if(mb LESS 1000)
    set(mb 1000)
  endif()
  set(${out} ${mb} PARENT_SCOPE)
endfunction()

cmake_host_system_information(RESULT korvanis_cores QUERY NUMBER_OF_LOGICAL_CORES)
if(KORVANIS_BUILD_JOBS)
  if(NOT KORVANIS_BUILD_JOBS MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "KORVANIS_BUILD_JOBS must be a positive integer, not \"${KORVANIS_BUILD_JOBS}\"")
  endif()
  set(korvanis_jobs ${KORVANIS_BUILD_JOBS})
  set(korvanis_jobs_why "set by KORVANIS_BUILD_JOBS")
else()
  if(KORVANIS_BUILD_JOB_MB)
    if(NOT KORVANIS_BUILD_JOB_MB MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "KORVANIS_BUILD_JOB_MB must be a positive integer, not \"${KORVANIS_BUILD_JOB_MB}\"")
    endif()
    set(korvanis_job_mb ${KORVANIS_BUILD_JOB_MB})
  else()
    korvanis_job_peak_mb(korvanis_job_mb)
  endif()
  cmake_host_system_information(RESULT korvanis_available_mb QUERY AVAILABLE_PHYSICAL_MEMORY)
  # CMake's figure counts all page cache as free; the kernel's MemAvailable is
  # what can be had without swapping.
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo korvanis_meminfo REGEX "^MemAvailable:")
    if(korvanis_meminfo MATCHES "^MemAvailable: *([0-9]+) kB")
      math(EXPR korvanis_available_mb "${CMAKE_MATCH_1} / 1024")
    endif()
  endif()
  korvanis_cgroup_headroom(korvanis_cgroup_mb)
  if(NOT korvanis_cgroup_mb STREQUAL "" AND korvanis_cgroup_mb LESS korvanis_available_mb)
    set(korvanis_available_mb ${korvanis_cgroup_mb})
  endif()
  # Ninja, the sample-data scripts and the shell take a few hundred MB.
  math(EXPR korvanis_usable_mb "${korvanis_available_mb} - 512")
  math(EXPR korvanis_jobs "${korvanis_usable_mb} / ${korvanis_job_mb}")
  if(korvanis_jobs GREATER korvanis_cores)
    set(korvanis_jobs ${korvanis_cores})
  endif()
  if(korvanis_jobs LESS 1)
    set(korvanis_jobs 1)
  endif()
  set(korvanis_jobs_why "${korvanis_cores} cores, ${korvanis_available_mb} MB available, ${korvanis_job_mb} MB a job")
endif()
message(STATUS "Compile and link jobs at once: ${korvanis_jobs} (${korvanis_jobs_why})")
set_property(GLOBAL PROPERTY JOB_POOLS korvanis_build=${korvanis_jobs})
set(CMAKE_JOB_POOL_COMPILE korvanis_build)
set(CMAKE_JOB_POOL_LINK korvanis_build)
set(CMAKE_JOB_POOL_PRECOMPILE_HEADER korvanis_build)
