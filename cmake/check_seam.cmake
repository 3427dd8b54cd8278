# Every call that creates, renames, removes, flushes or writes a file goes
# through the system-call seam (src/platform/base/sysio.cc), so that fault
# injection and the crash tests reach it: no other object of the library's
# layers or of the programs may call those functions of the C library itself.
#   cmake -DNM=nm -DOBJECTS="a.o;b.o;…" -DSEAM=sysio.cc.o [-DALLOWED="x.cc.o:open;…"]
#         -P check_seam.cmake
# ALLOWED names the few calls, object by object, that are not the store's
# (tests/CMakeLists.txt says why each is there).
cmake_minimum_required(VERSION 3.25)
set(forbidden open open64 openat openat64 creat creat64 rename renameat renameat2 unlink unlinkat
    rmdir link linkat fsync fdatasync write)
list(JOIN forbidden "|" pattern)
set(failures "")
list(LENGTH OBJECTS count)
if(count EQUAL 0)
  message(FATAL_ERROR "no object files given")
endif()
foreach(object IN LISTS OBJECTS)
  get_filename_component(name ${object} NAME)
  if(name STREQUAL SEAM)
    continue()
  endif()
  execute_process(COMMAND ${NM} -u ${object} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    # "U name" or "U name@GLIBC_2.x"
    if(line MATCHES "^ *[Uw] (${pattern})(@.*)?$")
      set(symbol ${CMAKE_MATCH_1})
      if("${name}:${symbol}" IN_LIST ALLOWED)
        continue()
      endif()
      string(REGEX REPLACE ".*/CMakeFiles/" "" shown "${object}")
      list(APPEND failures "${shown}: ${symbol}")
    endif()
  endforeach()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "calls around the system-call seam (use internal/base/sysio.h):\n  ${text}")
endif()
list(LENGTH OBJECTS n)
message(STATUS "${n} object files call the file system only through the seam")
