# libFuzzer targets. A fuzz build (NORVA_BUILD_FUZZ, clang++ only) compiles the
# whole project, norva_core included, with the fuzzer's coverage
# instrumentation and ASan/UBSan through norva_options; each harness links
# that core and libFuzzer's main.
#
#   norva_add_fuzzer(<name> <source> [SEED_DIR <dir>])
#
# builds the executable fuzz_<name> and records it for scripts/fuzz.sh, which
# starts it from the seeds in <dir> (tests/fuzz/corpus/<name>/ by default)
# when that folder exists.
function(norva_add_fuzzer name source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SEED_DIR" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "norva_add_fuzzer(${name}): unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_SEED_DIR)
    cmake_path(ABSOLUTE_PATH arg_SEED_DIR BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  else()
    set(arg_SEED_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  endif()

  set(target fuzz_${name})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE norva_core)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY NORVA_FUZZ_TARGETS "${name}\t$<TARGET_FILE:${target}>\t${arg_SEED_DIR}")
endfunction()

# Writes fuzz_targets.tsv into the build folder: one line per target, its name,
# executable and seed folder separated by tabs. Called once, after every
# norva_add_fuzzer.
function(norva_write_fuzz_manifest)
  get_property(entries GLOBAL PROPERTY NORVA_FUZZ_TARGETS)
  list(JOIN entries "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.tsv CONTENT "${content}\n")
endfunction()
