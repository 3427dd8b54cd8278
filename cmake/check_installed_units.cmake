# Installs the project into a scratch prefix and has systemd check every unit
# as installed: the program it starts must be where the unit says.
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${SCRATCH}/usr"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
file(GLOB units "${SCRATCH}/usr/lib/systemd/system/*.service")
if(NOT units)
  message(FATAL_ERROR "no unit was installed")
endif()
foreach(unit ${units})
  execute_process(COMMAND ${ANALYZE} verify "${unit}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "systemd-analyze verify ${unit}: ${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
