# Fails when orvexa-cli records a shared library that every run would load
# for nothing: the libraries linked in from static archives, the C++ runtime
# when it is linked in, and the application bus's libzmq (the association run
# will load it for itself).
#   cmake -DREADELF=... -DBINARY=... -DSTATIC_RUNTIME=ON|OFF -P check_needed.cmake
execute_process(COMMAND "${READELF}" -d "${BINARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${BINARY} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" entries "${dynamic}")
set(needed)
foreach(e IN LISTS entries)
  string(REGEX REPLACE "Shared library: \\[(.+)\\]" "\\1" name "${e}")
  list(APPEND needed "${name}")
endforeach()
message(STATUS "orvexa-cli needs: ${needed}")
set(unwanted libzmq libcrypto libssl libzip libbz2 libfmt liblzma libz libmd libminizip)
if(STATIC_RUNTIME)
  list(APPEND unwanted libstdc\\+\\+ libgcc_s)
endif()
foreach(name IN LISTS needed)
  foreach(u IN LISTS unwanted)
    if(name MATCHES "^${u}\\.so")
      message(FATAL_ERROR "orvexa-cli should not need ${name}")
    endif()
  endforeach()
endforeach()
