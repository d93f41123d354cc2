add_library(pelko_warnings INTERFACE)
# GCC reports maybe-uninitialized from inlined library headers (simdjson) at -O2; it is noise there.
target_compile_options(pelko_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(pelko_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
if(PELKO_WERROR)
  target_compile_options(pelko_warnings INTERFACE -Werror)
endif()
if(PELKO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PELKO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(PELKO_FUZZ)
  # Coverage for the fuzzing engine in every library; the engine itself is linked into the
  # fuzz targets only.
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers <expected> only to compilers that announce C++20 concepts in full;
  # clang 16 implements what <expected> needs but still announces the older value.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
