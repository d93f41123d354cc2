# One static library per folder of src/, linked along the layering rule, and the rule enforced
# by the compiler: each library compiles against an include root of its own that holds only its
# folder and the folders it may use (links into src/), so an include that points back up is
# "file not found" at once instead of waiting for a reader to notice. Libraries carry no include
# folder to what links them; each sees through its own root only.
#
#   pelko_layer(<folder> [USES <folder>...])
#
# makes the library pelko_<folder> from src/<folder>/*.cpp (header-only when there are none).
# A folder may use what its USES folders may use.

set(PELKO_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)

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
  if(sources)
    add_library(pelko_${folder} STATIC ${sources})
    target_include_directories(pelko_${folder} PRIVATE ${root})
    target_link_libraries(pelko_${folder} PUBLIC pelko_warnings pelko_deps)
    foreach(used ${arg_USES})
      target_link_libraries(pelko_${folder} PUBLIC pelko_${used})
    endforeach()
  else()
    add_library(pelko_${folder} INTERFACE)
    target_link_libraries(pelko_${folder} INTERFACE pelko_warnings pelko_deps)
    foreach(used ${arg_USES})
      target_link_libraries(pelko_${folder} INTERFACE pelko_${used})
    endforeach()
  endif()
endfunction()

# For the programs, tests, benchmarks and fuzzers: headers of every folder, with paths from src/.
# Never linked by a layer, whose reach would otherwise grow to everything.
add_library(pelko_all_headers INTERFACE)
target_include_directories(pelko_all_headers INTERFACE ${PROJECT_SOURCE_DIR}/src)
