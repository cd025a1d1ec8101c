# The header of the deprecated cache key setting, for keys that CMake and a
# compiler's command line would mangle: each key's header is compiled into
# one program that prints the bytes the literal holds, compared with the
# key's bytes written out by hand. Keys of another length are refused.
#
#   cmake -DCXX=<compiler> -DWORK=<scratch folder> -P deprecated_cache_key_check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../app/deprecated_cache_key.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(program "#include <cstddef>\n#include <cstdio>\nint main()\n{\n")
set(expected "")
set(count 0)

function(key_case key hex)
  zv_deprecated_cache_key_header("${key}" "${WORK}/key${count}.hpp" error)
  if(error)
    message(FATAL_ERROR "key ${count} (${hex}) refused: ${error}")
  endif()
  string(APPEND program "#include \"key${count}.hpp\"\n"
    "    std::printf(\"key${count} %zu \", sizeof ZV_DEPRECATED_CACHE_KEY - 1);\n"
    "    for (size_t i = 0; i + 1 < sizeof ZV_DEPRECATED_CACHE_KEY; ++i)\n"
    "        std::printf(\"%02x\", static_cast<unsigned char>(ZV_DEPRECATED_CACHE_KEY[i]));\n"
    "    std::printf(\"\\n\");\n"
    "#undef ZV_DEPRECATED_CACHE_KEY\n")
  string(APPEND expected "key${count} 8 ${hex}\n")
  math(EXPR next "${count} + 1")
  set(count ${next} PARENT_SCOPE)
  set(program "${program}" PARENT_SCOPE)
  set(expected "${expected}" PARENT_SCOPE)
endfunction()

function(refused_case key length)
  zv_deprecated_cache_key_header("${key}" "${WORK}/refused.hpp" error)
  if(NOT error STREQUAL "ZV_DEPRECATED_CACHE_KEY must hold 8 bytes, not ${length}" OR EXISTS "${WORK}/refused.hpp")
    message(FATAL_ERROR "key [${key}]: \"${error}\"")
  endif()
endfunction()

string(ASCII 9 10 tab_newline)
key_case([[Qv3-kAz8]] 5176332d6b417a38)
key_case([[a"b\c d;]] 6122625c6320643b)
key_case([[$x${yz}$]] 2478247b797a7d24)
key_case([[\\"";;\n]] 5c5c22223b3b5c6e)
key_case([[#%'`&|<>]] 23252760267c3c3e)
key_case("${tab_newline}abcdef" 090a616263646566)
key_case([[é123456]] c3a9313233343536)
refused_case("" 0)
refused_case([[1234567]] 7)
refused_case([[12345;789]] 9)
refused_case([[é1234567]] 9)

string(APPEND program "}\n")
file(WRITE "${WORK}/keys.cpp" "${program}")
execute_process(COMMAND "${CXX}" -std=c++20 -Wall -Werror -o "${WORK}/keys" "${WORK}/keys.cpp"
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the keys' headers do not compile:\n${errors}")
endif()
execute_process(COMMAND "${WORK}/keys" OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT printed STREQUAL expected)
  message(FATAL_ERROR "the literals hold other bytes:\n${printed}\nwanted:\n${expected}")
endif()
