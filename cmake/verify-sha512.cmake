# qev_verify_sha512(FILE EXPECTED_HEX): stops with a clear message on a mismatch.
# Also runs as a script: cmake -DFILE=... -DEXPECTED=... -P verify-sha512.cmake
function(qev_verify_sha512 file expected)
  file(SHA512 ${file} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR
      "${file} does not match its published integrity.\n"
      "  expected sha512 ${expected}\n"
      "  actual   sha512 ${actual}\n"
      "Refusing to build with it; delete the file and run scripts/install-deps again.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED FILE)
  qev_verify_sha512(${FILE} ${EXPECTED})
endif()
