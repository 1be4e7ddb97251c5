# Compiler options shared by every target of the project.
#
# -ffp-contract=off keeps a*b+c as two roundings: fused multiply-add would
# change sums and break bit-identical results across machines.
add_library(norva_options INTERFACE)
target_compile_options(norva_options INTERFACE -ffp-contract=off -Wall -Wextra)
target_include_directories(norva_options INTERFACE ${PROJECT_SOURCE_DIR})

# A fuzz build runs under the sanitizers too, and adds libFuzzer's coverage
# instrumentation (without its main) to every target, so the core a harness
# links is instrumented as well.
if(NORVA_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "NORVA_BUILD_FUZZ needs clang++ (libFuzzer); this is ${CMAKE_CXX_COMPILER_ID}: "
                        "configure a separate build folder with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(norva_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

if(NORVA_SANITIZE OR NORVA_BUILD_FUZZ)
  target_compile_options(norva_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(norva_options INTERFACE -fsanitize=address,undefined)
endif()

if(NORVA_WERROR)
  target_compile_options(norva_options INTERFACE -Werror)
endif()
