# Helpers shared by the Python extension modules.

# A module exports its init function only: the core and the binding layer are
# linked in statically and stay private to it, whatever else the process loads.
# (The version script also hides the standard library's template instances,
# which the standard headers declare visible.)
function(norva_private_symbols target)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${script} "{ global: PyInit_${target}; local: *; };\n")
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                              LINK_DEPENDS ${script})
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
endfunction()
