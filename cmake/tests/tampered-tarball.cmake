# A tarball with one byte more must be refused; the real one accepted.
file(COPY ${TARBALL} DESTINATION ${WORK})
get_filename_component(name ${TARBALL} NAME)
file(APPEND ${WORK}/${name} "x")
execute_process(COMMAND ${CMAKE_COMMAND} -DFILE=${TARBALL} -DEXPECTED=${EXPECTED} -P ${VERIFY}
                RESULT_VARIABLE good)
execute_process(COMMAND ${CMAKE_COMMAND} -DFILE=${WORK}/${name} -DEXPECTED=${EXPECTED} -P ${VERIFY}
                RESULT_VARIABLE bad ERROR_VARIABLE msg)
file(REMOVE ${WORK}/${name})
if(NOT good EQUAL 0)
  message(FATAL_ERROR "the published tarball was refused")
endif()
if(bad EQUAL 0 OR NOT msg MATCHES "does not match its")
  message(FATAL_ERROR "a tampered tarball was accepted: ${msg}")
endif()
