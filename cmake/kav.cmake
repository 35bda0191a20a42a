# Source collection for the libraries: every .cpp/.S below the given folders,
# except program entry points (*_main.cpp) and anything under src/tools.
function(kav_glob_sources out)
  set(all)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS
           ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c ${CMAKE_SOURCE_DIR}/${dir}/*.S)
      list(APPEND all ${found})
    endif()
  endforeach()
  list(FILTER all EXCLUDE REGEX "_main\\.cpp$")
  list(FILTER all EXCLUDE REGEX "/src/tools/")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# A program built from one entry file, when that file exists.
function(kav_program name main)
  cmake_parse_arguments(P "" "" "LIBS" ${ARGN})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${main})
    add_executable(${name} ${CMAKE_SOURCE_DIR}/${main})
    target_link_libraries(${name} PRIVATE ${P_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    set_property(GLOBAL APPEND PROPERTY KAV_PROGRAMS ${name})
  endif()
endfunction()

# A program made of every source in one folder, when the folder has any.
function(kav_program_dir name dir)
  cmake_parse_arguments(P "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  if(srcs)
    add_executable(${name} ${srcs})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/${dir})
    if(P_LIBS)
      target_link_libraries(${name} PRIVATE ${P_LIBS})
    endif()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    set_property(GLOBAL APPEND PROPERTY KAV_PROGRAMS ${name})
  endif()
endfunction()

# The libraries compile as batches of sources included into one file each:
# most of the compiler's time per source went into the same headers. Files
# whose file-local names stand for the same thing in another file (the CRC
# implementations share their folding constants; the SHA-2 code declares the
# names the TLS library's headers declare, and so does the file that derives
# the key's pass phrase with it) compile on their own.
function(kav_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  set_source_files_properties(
    ${CMAKE_SOURCE_DIR}/src/mos/mos_t10dif.cpp
    ${CMAKE_SOURCE_DIR}/src/mos/linux/crc_t10dif_pcl.cpp
    ${CMAKE_SOURCE_DIR}/src/mos/usr/linux/mos_crc_hw.cpp
    ${CMAKE_SOURCE_DIR}/src/common/sha2/sha2.cpp
    ${CMAKE_SOURCE_DIR}/src/tgt/cont/cont_rud_security.cpp
    TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
