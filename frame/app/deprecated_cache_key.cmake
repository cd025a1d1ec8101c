# zv_deprecated_cache_key_header(KEY HEADER ERROR_VAR) -- writes HEADER
# (only when its text changes), which defines ZV_DEPRECATED_CACHE_KEY as a
# C string literal of KEY's bytes, each one a hexadecimal escape: quotes,
# backslashes, blanks, semicolons, dollars and bytes beyond ASCII reach the
# compiler as they are, through no command line. KEY must hold 8 bytes (a
# character beyond ASCII counts as its bytes); otherwise nothing is written
# and ERROR_VAR gets the reason. ERROR_VAR is empty on success.
function(zv_deprecated_cache_key_header key header error_var)
  string(LENGTH "${key}" length)
  if(NOT length EQUAL 8)
    set(${error_var} "ZV_DEPRECATED_CACHE_KEY must hold 8 bytes, not ${length}" PARENT_SCOPE)
    return()
  endif()
  string(HEX "${key}" hex)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  string(CONCAT text "#pragma once\n// Made by CMake from the build setting ZV_DEPRECATED_CACHE_KEY.\n"
                     "#define ZV_DEPRECATED_CACHE_KEY \"${escaped}\"\n")
  set(old "")
  if(EXISTS "${header}")
    file(READ "${header}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${header}" "${text}")
  endif()
  set(${error_var} "" PARENT_SCOPE)
endfunction()
