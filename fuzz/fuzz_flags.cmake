# Compile flags of the fuzz build: every translation unit, the core library's
# included, gets coverage instrumentation and the sanitizers; only the fuzz
# executables link libFuzzer's driver (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KV_BUILD_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-14)")
endif()
target_compile_options(kv_warnings INTERFACE
  -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
  -include ${PROJECT_SOURCE_DIR}/fuzz/expected_compat.h)
target_link_options(kv_warnings INTERFACE -fsanitize=address,undefined)
# Debian's stb_image (2.27) reads one entry past a Huffman size table while
# building a damaged JPEG's tables. The read stays inside the same decoder
# struct and the library is not ours to change, so only that one check is off
# where the library is compiled in; ASan still watches every real access.
# It also hands memcpy a null pointer with a zero length on some damaged
# pictures (stb_image.h:1663), which copies nothing.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/platform/image.cpp PROPERTIES COMPILE_OPTIONS
  "-fno-sanitize=array-bounds;-fno-sanitize=nonnull-attribute")
