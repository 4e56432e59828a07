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
