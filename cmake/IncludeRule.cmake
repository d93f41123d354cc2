# No source file of src/ includes through "..": a folder reaches another only by its name
# ("io/paths.h"), which its include root holds only when pelko_layer() lets it. A path with ".."
# in it is found next to the including file, whatever that root holds, and would carry an
# upward include past the rule.
#
# Run at configure time (included from Layers.cmake) and again at every build, before any
# layer compiles (cmake -DPELKO_SOURCE_DIR=<src> -DPELKO_STAMP=<file> -P IncludeRule.cmake),
# so an include added after configuring fails the build too.

function(pelko_check_includes source_dir)
  file(GLOB_RECURSE files ${source_dir}/*.h ${source_dir}/*.cpp)
  set(found "")
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.[/\\\\]")
    foreach(line ${lines})
      file(RELATIVE_PATH shown ${source_dir}/.. ${file})
      string(STRIP "${line}" line)
      string(APPEND found "\n  ${shown}: ${line}")
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "An include with \"..\" in its path reaches past the layering rule "
      "(docs/ARCHITECTURE.md); include by folder name (\"io/paths.h\"), which works only for the "
      "folders pelko_layer() in CMakeLists.txt lets the file's folder use:${found}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  pelko_check_includes(${PELKO_SOURCE_DIR})
  file(TOUCH ${PELKO_STAMP})
endif()
