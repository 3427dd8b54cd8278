# Compares the dynamic symbols that libmailstor.so exports with the list kept
# in the repository (one demangled name a line, sorted). A change to what the
# library exports is a deliberate act: the list changes with it.
#   cmake -DNM=nm -DLIBRARY=libmailstor.so -DLIST=tests/api/exported_symbols.txt
#         [-DUPDATE=ON] -P check_exports.cmake
execute_process(COMMAND ${NM} -D -C --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual "")
foreach(line ${lines})
  # "<address> <type> <name>": the name is everything after the type.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.*)$")
    list(APPEND actual "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT actual)
list(REMOVE_DUPLICATES actual)
string(REPLACE ";" "\n" actualText "${actual}")

if(UPDATE)
  file(WRITE ${LIST} "${actualText}\n")
  list(LENGTH actual n)
  message(STATUS "${LIST}: ${n} exported symbols written")
  return()
endif()

file(STRINGS ${LIST} expected)
set(added "")
foreach(s ${actual})
  list(FIND expected "${s}" at)
  if(at EQUAL -1)
    string(APPEND added "  + ${s}\n")
  endif()
endforeach()
set(removed "")
foreach(s ${expected})
  list(FIND actual "${s}" at)
  if(at EQUAL -1)
    string(APPEND removed "  - ${s}\n")
  endif()
endforeach()
if(added OR removed)
  message(FATAL_ERROR
    "The symbols libmailstor.so exports differ from ${LIST}:\n${added}${removed}"
    "If the change is meant (a function or class added to or removed from a public header), "
    "update the list and commit it with the change:\n"
    "  cmake --build build/plain --target update_exported_symbols\n"
    "Anything only the library uses belongs in a header under src/, where it is not exported.")
endif()
