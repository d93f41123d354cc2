# One static library per folder of src/, linked along the layering rule, and the rule enforced
# by the compiler: each library compiles against an include root of its own that holds only its
# folder and the folders it may use (links into src/), so an include that points back up is
# "file not found" at once instead of waiting for a reader to notice. Libraries carry no include
# folder to what links them; each sees through its own root only.
#
#   pelko_layer(<folder> [USES <folder>...])
#
# makes the library pelko_<folder> from src/<folder>/*.cpp and one generated source per header
# of the folder, which includes that header alone: a header is compiled on its own, through its
# folder's root, even when no source of its folder includes it, so it can neither lean on what
# an includer happened to include before it nor include a folder its own may not use.
# A folder may use what its USES folders may use.

set(PELKO_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)
set(PELKO_HEADER_SOURCES ${CMAKE_BINARY_DIR}/layer_headers)

# An include path with ".." in it would step around the roots: refused now, and at every build
# before any layer compiles (the stamp's command runs again whenever a file of src/ changes).
include(${CMAKE_CURRENT_LIST_DIR}/IncludeRule.cmake)
pelko_check_includes(${PROJECT_SOURCE_DIR}/src)
file(GLOB_RECURSE PELKO_ALL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/include_rule.stamp
  COMMAND ${CMAKE_COMMAND} -DPELKO_SOURCE_DIR=${PROJECT_SOURCE_DIR}/src
          -DPELKO_STAMP=${CMAKE_BINARY_DIR}/include_rule.stamp -P ${CMAKE_CURRENT_LIST_DIR}/IncludeRule.cmake
  DEPENDS ${PELKO_ALL_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/IncludeRule.cmake
  COMMENT "Checking that no include of src/ has \"..\" in its path" VERBATIM)
add_custom_target(pelko_include_rule DEPENDS ${CMAKE_BINARY_DIR}/include_rule.stamp)

function(pelko_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES")
  set(reach ${folder})
  foreach(used ${arg_USES})
    if(NOT TARGET pelko_${used})
      message(FATAL_ERROR "pelko_layer(${folder}): ${used} must be declared before the folders that use it")
    endif()
    get_property(used_reach GLOBAL PROPERTY PELKO_REACH_${used})
    list(APPEND reach ${used_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY PELKO_REACH_${folder} ${reach})

  set(root ${PELKO_LAYER_ROOTS}/${folder})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(visible ${reach})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${visible} ${root}/${visible} SYMBOLIC)
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  # A program's entry point (the verifier's) belongs to the program, not to the library.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    set(alone ${PELKO_HEADER_SOURCES}/${folder}/${name}.cpp)
    # Written only when its text changes, so a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${alone} CONTENT "#include \"${folder}/${name}\"\n" @ONLY)
    list(APPEND sources ${alone})
  endforeach()
  add_library(pelko_${folder} STATIC ${sources})
  target_include_directories(pelko_${folder} PRIVATE ${root})
  target_link_libraries(pelko_${folder} PUBLIC pelko_warnings pelko_deps)
  foreach(used ${arg_USES})
    target_link_libraries(pelko_${folder} PUBLIC pelko_${used})
  endforeach()
  add_dependencies(pelko_${folder} pelko_include_rule)
endfunction()

# For the programs, tests, benchmarks and fuzzers: headers of every folder, with paths from src/.
# Never linked by a layer, whose reach would otherwise grow to everything.
add_library(pelko_all_headers INTERFACE)
target_include_directories(pelko_all_headers INTERFACE ${PROJECT_SOURCE_DIR}/src)
