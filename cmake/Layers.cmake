# Each library exports its own headers and no others. Its include root holds
# one entry, a link to its own folder, so "serving/serving_session.h" is found
# by whatever links serving and by nothing else: an include that runs back up
# a layer, or across to one it does not use, fails to compile.
function(dorvane_export_headers target)
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(root "${PROJECT_BINARY_DIR}/include/${folder}")
  if(NOT IS_SYMLINK "${root}/${folder}")
    file(MAKE_DIRECTORY "${root}")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${folder}" RESULT linked SYMBOLIC)
    if(NOT linked EQUAL 0)
      # Without symbolic links (Windows without the right to make them) the
      # layers are not enforced, and the build goes on.
      message(STATUS "${target}: headers not fenced (${linked})")
      target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/..")
      return()
    endif()
  endif()
  target_include_directories(${target} PUBLIC "${root}")
endfunction()
