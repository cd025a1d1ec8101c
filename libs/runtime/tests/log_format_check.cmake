# A log call whose argument does not match its format must not compile.
# Arguments: CXX (the compiler), INCLUDE (the runtime's include root), SOURCE.
set(compile ${CXX} -std=c++20 -fsyntax-only -Werror=format -I${INCLUDE} ${SOURCE})
execute_process(COMMAND ${compile} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the matching call does not compile:\n${errors}")
endif()
execute_process(COMMAND ${compile} -DMISMATCH RESULT_VARIABLE status ERROR_VARIABLE errors)
if(status EQUAL 0)
  message(FATAL_ERROR "a log argument that does not match its format compiles")
endif()
# g++ names the option "-Werror=format=", clang "-Werror,-Wformat".
if(NOT errors MATCHES "-Werror[=,](-W)?format")
  message(FATAL_ERROR "the mismatched call fails for another reason:\n${errors}")
endif()
