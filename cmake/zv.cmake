# Project helpers: globbed module sources, one test executable per
# tests/*_test.cpp labelled with the module name, each library's include root,
# and the target tables of fuzz/ and bench/.

# zv_module_sources(VAR dir...) -- the .cpp and .c files directly inside each
# dir (relative to the current source directory).
function(zv_module_sources var)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# The ctest time limit of a unit program: far above what one takes, so that a
# test that waits in real time shows; the sanitizer trees run several times
# slower. Programs labelled long and the runs of the whole agent set their own.
if(SANITIZE)
  set(ZV_UNIT_TEST_TIMEOUT 240)
else()
  set(ZV_UNIT_TEST_TIMEOUT 60)
endif()

# zv_add_tests(LABEL label LIBS lib... [DIR dir]) -- every tests/*_test.cpp of
# the current directory (or of dir, relative to it) becomes an executable in <build>/tests/ named <label>_<file>,
# linked with the libraries, test_support and GoogleTest, and registered with
# ctest under the label with the unit programs' time limit. It is compiled
# with TEST_DATA_DIR (the module's tests/ folder), TEST_SOURCE_ROOT and
# TEST_BINARY_DIR.
function(zv_add_tests)
  cmake_parse_arguments(T "" "LABEL;DIR" "LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(T_DIR)
    set(dir ${dir}/${T_DIR})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    set(target ${T_LABEL}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      TEST_DATA_DIR="${dir}/tests"
      TEST_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
      TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${ZV_UNIT_TEST_TIMEOUT})
  endforeach()
endfunction()

# zv_include_root(target name dir) -- target exports an include root that holds
# only the link `name` -> dir, so its users reach its headers as "name/..." and
# no other folder of the source tree through it.
function(zv_include_root target name dir)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# zv_table_targets(VAR SUFFIX suffix TABLE row...) -- the rows of a target
# table ("name: library..."), checked against the <name><suffix>.cpp files of
# the current directory so that no program is left out or named twice. VAR
# gets the names; zv_<name>_libraries holds each one's libraries.
function(zv_table_targets var)
  cmake_parse_arguments(T "" "SUFFIX" "TABLE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*${T_SUFFIX}.cpp)
  set(on_disk)
  foreach(src IN LISTS sources)
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "${T_SUFFIX}$" "" base ${base})
    list(APPEND on_disk ${base})
  endforeach()
  set(names)
  foreach(row IN LISTS T_TABLE)
    if(NOT row MATCHES "^([a-z0-9_]+): *(.+)$")
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: malformed table row \"${row}\"")
    endif()
    set(name ${CMAKE_MATCH_1})
    separate_arguments(libs UNIX_COMMAND "${CMAKE_MATCH_2}")
    if(name IN_LIST names OR NOT name IN_LIST on_disk)
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: \"${name}\" is named twice or has no ${name}${T_SUFFIX}.cpp")
    endif()
    list(APPEND names ${name})
    set(zv_${name}_libraries ${libs} PARENT_SCOPE)
  endforeach()
  foreach(name IN LISTS on_disk)
    if(NOT name IN_LIST names)
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: ${name}${T_SUFFIX}.cpp has no row in the table")
    endif()
  endforeach()
  set(${var} ${names} PARENT_SCOPE)
endfunction()
