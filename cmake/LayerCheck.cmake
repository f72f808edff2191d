# The subsystem libraries form a tree: each one links only libraries below
# it. A library that links one of its own dependants closes a cycle, which
# static linking hides until a program needs a symbol from the wrong side;
# configuring fails on one instead.

# orv_check_no_link_cycles(targets...): fails when the link graph of the
# given targets, followed through their LINK_LIBRARIES, has a cycle.
function(orv_check_no_link_cycles)
  set_property(GLOBAL PROPERTY ORV_LAYER_TARGETS ${ARGN})
  foreach(t IN LISTS ARGN)
    set_property(GLOBAL PROPERTY ORV_LAYER_STATE_${t} "new")
  endforeach()
  foreach(t IN LISTS ARGN)
    _orv_visit(${t} "")
  endforeach()
endfunction()

# Depth-first: a target met again while it is still on the path closes a cycle.
function(_orv_visit target path)
  get_property(state GLOBAL PROPERTY ORV_LAYER_STATE_${target})
  if(state STREQUAL "open")
    message(FATAL_ERROR "The libraries link in a circle: ${path} -> ${target}")
  endif()
  if(NOT state STREQUAL "new")
    return()
  endif()
  set_property(GLOBAL PROPERTY ORV_LAYER_STATE_${target} "open")
  get_property(known GLOBAL PROPERTY ORV_LAYER_TARGETS)
  get_target_property(deps ${target} LINK_LIBRARIES)
  if("${path}" STREQUAL "")
    set(here "${target}")
  else()
    set(here "${path} -> ${target}")
  endif()
  foreach(dep IN LISTS deps)
    if(dep IN_LIST known)
      _orv_visit(${dep} "${here}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY ORV_LAYER_STATE_${target} "done")
endfunction()
