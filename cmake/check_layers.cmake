# Build-time check of the layering: every "#include" of our own in a folder's sources must
# name a folder that the folder may use. Run by zorl_layer() targets; a wrong include fails
# the build with the file, the line and the folders that are allowed.
#
#   cmake -DFOLDER=<folder> -DALLOWED=<a;b;...> -DSOURCES=<files> -DSTAMP=<file> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(_failed "")
foreach(_file IN LISTS SOURCES)
  file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" _inc "${_line}")
    # Only includes of the tree's own top-level folders are checked; a file beside the
    # includer ("script.hpp") and the generated build settings are fine everywhere.
    if(NOT _inc MATCHES "^(base|zorl-tun|src|tests|bench)/")
      continue()
    endif()
    set(_ok FALSE)
    foreach(_prefix IN LISTS ALLOWED FOLDER)
      string(LENGTH "${_prefix}/" _len)
      string(SUBSTRING "${_inc}" 0 ${_len} _head)
      if(_head STREQUAL "${_prefix}/")
        set(_ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT _ok)
      string(APPEND _failed "  ${_file}: #include \"${_inc}\"\n")
    endif()
  endforeach()
endforeach()
if(_failed)
  string(REPLACE ";" ", " _allowed "${ALLOWED}")
  message(FATAL_ERROR "${FOLDER} may include only itself and: ${_allowed}\n${_failed}")
endif()
file(TOUCH "${STAMP}")
