# Instrumented copies of the project libraries for the libFuzzer targets.
# The regular libraries are built without sanitizer coverage, so the fuzz
# targets compile the module sources again with their own flags.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TAVO_FUZZ needs clang: configure with CXX=clang++")
endif()

option(TAVO_FUZZ_COVERAGE "Add source-based coverage instrumentation to the fuzz targets" OFF)

# Consistency checks stay live whatever the build type.
set(TAVO_FUZZ_LIB_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -UNDEBUG)
set(TAVO_FUZZ_EXE_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -UNDEBUG)
set(TAVO_FUZZ_LINK_FLAGS -fsanitize=fuzzer,address,undefined)
if(TAVO_FUZZ_COVERAGE)
  list(APPEND TAVO_FUZZ_LIB_FLAGS -fprofile-instr-generate -fcoverage-mapping)
  list(APPEND TAVO_FUZZ_EXE_FLAGS -fprofile-instr-generate -fcoverage-mapping)
  list(APPEND TAVO_FUZZ_LINK_FLAGS -fprofile-instr-generate)
endif()

# tavo_fuzz_library(NAME TARGET): the sources of the project library TARGET,
# compiled again as NAME; the project's CMakeLists stay the only source lists.
function(tavo_fuzz_library name target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(listed ${target} SOURCES)
  set(sources)
  foreach(source ${listed})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
    list(APPEND sources ${source})
  endforeach()
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${sources})
  target_compile_options(${name} PRIVATE ${TAVO_FUZZ_LIB_FLAGS})
  get_target_property(headers ${target} INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(${name} PUBLIC ${headers})
  # Its private headers too, for its own sources.
  get_target_property(own ${target} INCLUDE_DIRECTORIES)
  target_include_directories(${name} PRIVATE ${own})
endfunction()

tavo_fuzz_library(fuzz_platform platform)
tavo_fuzz_library(fuzz_platform_testing platform_testing)
tavo_fuzz_library(fuzz_dbm dbm)
tavo_fuzz_library(fuzz_store store)
tavo_fuzz_library(fuzz_rehist rehist_lib)
tavo_fuzz_library(fuzz_dbmcheck dbmcheck)
tavo_fuzz_library(fuzz_convert convert_lib)

target_link_libraries(fuzz_platform PUBLIC common)
target_link_libraries(fuzz_platform_testing PUBLIC fuzz_platform)
target_link_libraries(fuzz_dbm PUBLIC fuzz_platform)
target_link_libraries(fuzz_store PUBLIC fuzz_dbm fuzz_platform)
target_link_libraries(fuzz_rehist PUBLIC fuzz_store)
target_link_libraries(fuzz_dbmcheck PUBLIC fuzz_platform)
target_link_libraries(fuzz_convert PUBLIC fuzz_store)

add_custom_target(fuzz_all)

# The targets' own helpers and models.
add_library(fuzz_support INTERFACE)
tavo_headers(fuzz_support fuzz)
target_link_libraries(fuzz_support INTERFACE test_support)

# tavo_fuzz_target(NAME LIBS...): fuzz/NAME.cpp linked with LIBS.
function(tavo_fuzz_target name)
  add_executable(${name} EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(${name} PRIVATE ${TAVO_FUZZ_EXE_FLAGS})
  target_link_options(${name} PRIVATE ${TAVO_FUZZ_LINK_FLAGS})
  target_link_libraries(${name} PRIVATE fuzz_support ${ARGN})
  add_dependencies(fuzz_all ${name})
endfunction()
