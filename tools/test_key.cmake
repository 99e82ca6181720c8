# Makes the key object of the test-key program: a key pair for this build
# folder (DIR/private.pem, made once) and DIR/release_key_test.cpp, which
# builds SOURCE with its public key.
#   cmake -DTOOL=norvane-release -DDIR=... -DSOURCE=.../release_key.cpp -P test_key.cmake
file(MAKE_DIRECTORY "${DIR}")
if(EXISTS "${DIR}/private.pem")
  execute_process(COMMAND "${TOOL}" public "${DIR}/private.pem" OUTPUT_VARIABLE key RESULT_VARIABLE failed
    OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  execute_process(COMMAND "${TOOL}" keygen "${DIR}/private.pem" OUTPUT_VARIABLE key RESULT_VARIABLE failed
    OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(failed)
  message(FATAL_ERROR "norvane-release could not make the test key")
endif()
file(WRITE "${DIR}/public.txt" "${key}\n")
file(WRITE "${DIR}/release_key_test.cpp"
  "// Made by tools/test_key.cmake for the window tests; not the production key.\n"
  "#define NORV_RELEASE_PUBLIC_KEY \"${key}\"\n"
  "#include \"${SOURCE}\"\n")
