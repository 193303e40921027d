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

# tavo_fuzz_library(NAME DIR [EXCLUDE regex]): every non-test .cpp of DIR.
# Sets TAVO_FUZZ_HAVE_<NAME> when the directory has sources yet.
function(tavo_fuzz_library name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    set(TAVO_FUZZ_HAVE_${name} OFF PARENT_SCOPE)
    return()
  endif()
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${sources})
  target_compile_options(${name} PRIVATE ${TAVO_FUZZ_LIB_FLAGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  set(TAVO_FUZZ_HAVE_${name} ON PARENT_SCOPE)
endfunction()

tavo_fuzz_library(fuzz_platform platform EXCLUDE "fault_platform\\.cpp$")
tavo_fuzz_library(fuzz_platform_testing platform EXCLUDE "(posix_platform|stream)\\.cpp$")
tavo_fuzz_library(fuzz_dbm dbm)
tavo_fuzz_library(fuzz_store store)
tavo_fuzz_library(fuzz_rehist tools/rehist)
tavo_fuzz_library(fuzz_dbmcheck tools/dbmdump)

if(TAVO_FUZZ_HAVE_fuzz_platform_testing)
  target_link_libraries(fuzz_platform_testing PUBLIC fuzz_platform)
endif()
if(TAVO_FUZZ_HAVE_fuzz_dbm)
  target_link_libraries(fuzz_dbm PUBLIC fuzz_platform)
endif()
if(TAVO_FUZZ_HAVE_fuzz_store)
  target_link_libraries(fuzz_store PUBLIC fuzz_platform)
  if(TAVO_FUZZ_HAVE_fuzz_dbm)
    target_link_libraries(fuzz_store PUBLIC fuzz_dbm)
  endif()
endif()
if(TAVO_FUZZ_HAVE_fuzz_rehist)
  target_link_libraries(fuzz_rehist PUBLIC fuzz_store)
endif()

add_custom_target(fuzz_all)

# tavo_fuzz_target(NAME LIBS...): fuzz/NAME.cpp linked with LIBS, built only
# when every library in LIBS has sources.
function(tavo_fuzz_target name)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
    return()
  endif()
  foreach(lib ${ARGN})
    if(NOT TAVO_FUZZ_HAVE_${lib})
      message(STATUS "fuzz: ${name} skipped, ${lib} has no sources yet")
      return()
    endif()
  endforeach()
  add_executable(${name} EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(${name} PRIVATE ${TAVO_FUZZ_EXE_FLAGS})
  target_link_options(${name} PRIVATE ${TAVO_FUZZ_LINK_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARGN})
  add_dependencies(fuzz_all ${name})
endfunction()
