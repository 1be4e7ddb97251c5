# Compiler options shared by every target of the project.
#
# -ffp-contract=off keeps a*b+c as two roundings: fused multiply-add would
# change sums and break bit-identical results across machines.
add_library(norva_options INTERFACE)
target_compile_options(norva_options INTERFACE -ffp-contract=off -Wall -Wextra)
target_include_directories(norva_options INTERFACE ${PROJECT_SOURCE_DIR})

if(NORVA_SANITIZE)
  target_compile_options(norva_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(norva_options INTERFACE -fsanitize=address,undefined)
endif()

if(NORVA_WERROR)
  target_compile_options(norva_options INTERFACE -Werror)
endif()
