# GCC 12's libstdc++ loses wake-ups in std::atomic::wait and everything built on it
# (std::binary_semaphore, std::latch, and std::stop_callback, which every stoppable
# condition wait uses) on targets without a futex, mingw-w64 among them: a waiter checks
# the value, then takes the pool's mutex and sleeps, while the notifier changes the value
# and signals without taking that mutex, so a signal between the check and the sleep is
# lost and the waiter sleeps for ever. A stop of a waiting task then hangs its owner.
# GCC 13 checks the value under the mutex and signals under it.
#
# Until the toolchain carries that fix, the build compiles against copies of the two
# headers with the same change, made here from the toolchain's own headers. The copies
# sit on a system include path searched before the compiler's own folders.
set(_fix_dir ${CMAKE_BINARY_DIR}/toolchain_fix)
set(_probe ${_fix_dir}/probe.cpp)
file(MAKE_DIRECTORY ${_fix_dir}/bits)
file(WRITE ${_probe} "#include <bits/atomic_wait.h>\n#include <bits/atomic_timed_wait.h>\n")
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -M -MT probe ${_probe}
  OUTPUT_VARIABLE _deps RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot locate the toolchain's atomic wait headers: ${_err}")
endif()
string(REPLACE "\\\n" " " _deps "${_deps}")
separate_arguments(_deps UNIX_COMMAND "${_deps}")

# The toolchain's copy of bits/<name>.
function(_zorl_toolchain_header name out)
  foreach(_d IN LISTS _deps)
    if(_d MATCHES "/bits/${name}$" AND NOT _d MATCHES "^${_fix_dir}")
      set(${out} ${_d} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "the toolchain has no bits/${name}")
endfunction()

# Replaces `before` by `after` in the text held by the variable `var`; `found` tells
# whether `before` was there.
function(_zorl_replace var before after found)
  string(FIND "${${var}}" "${before}" _at)
  if(_at EQUAL -1)
    set(${found} OFF PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "${before}" "${after}" _text "${${var}}")
  set(${var} "${_text}" PARENT_SCOPE)
  set(${found} ON PARENT_SCOPE)
endfunction()

# Writes the copy only when it changed, so an unchanged configure rebuilds nothing.
function(_zorl_write_fixed name text)
  file(WRITE ${_fix_dir}/bits/${name}.new "${text}")
  file(COPY_FILE ${_fix_dir}/bits/${name}.new ${_fix_dir}/bits/${name} ONLY_IF_DIFFERENT)
  file(REMOVE ${_fix_dir}/bits/${name}.new)
endfunction()

set(_t "\t")

# Untimed waits and every notification.
_zorl_toolchain_header(atomic_wait.h _src)
file(READ ${_src} _wait)
_zorl_replace(_wait
"#else
${_t}if (__all)
${_t}  _M_cv.notify_all();
${_t}else
${_t}  _M_cv.notify_one();
#endif"
"#else
${_t}lock_guard<mutex> __l(_M_mtx);
${_t}_M_cv.notify_all();
#endif" _notify_found)
_zorl_replace(_wait
"${_t}__platform_wait_t __val;
${_t}__atomic_load(__addr, &__val, __ATOMIC_SEQ_CST);
${_t}if (__val == __old)
${_t}  {
${_t}    lock_guard<mutex> __l(_M_mtx);
${_t}    _M_cv.wait(_M_mtx);
${_t}  }"
"${_t}lock_guard<mutex> __l(_M_mtx);
${_t}__platform_wait_t __val;
${_t}__atomic_load(__addr, &__val, __ATOMIC_SEQ_CST);
${_t}if (__val == __old)
${_t}  _M_cv.wait(_M_mtx);" _wait_found)

# Timed waits.
_zorl_toolchain_header(atomic_timed_wait.h _src)
file(READ ${_src} _timed)
_zorl_replace(_timed
"${_t}  __platform_wait_t __val;
${_t}  __atomic_load(__addr, &__val, __ATOMIC_RELAXED);
${_t}  if (__val == __old)
${_t}    {
${_t}      lock_guard<mutex> __l(_M_mtx);
${_t}      return __cond_wait_until(_M_cv, _M_mtx, __atime);
${_t}    }"
"${_t}  lock_guard<mutex> __l(_M_mtx);
${_t}  __platform_wait_t __val;
${_t}  __atomic_load(__addr, &__val, __ATOMIC_RELAXED);
${_t}  if (__val == __old)
${_t}    return __cond_wait_until(_M_cv, _M_mtx, __atime);" _timed_found)

if(_notify_found AND _wait_found AND _timed_found)
  _zorl_write_fixed(atomic_wait.h "${_wait}")
  _zorl_write_fixed(atomic_timed_wait.h "${_timed}")
  set(ZORL_ATOMIC_WAIT_FIX_DIR ${_fix_dir})
elseif(_notify_found OR _wait_found OR _timed_found)
  message(FATAL_ERROR "the toolchain's atomic wait headers are not the ones this fix knows: "
                      "check cmake/atomic_wait_fix.cmake against them")
else()
  # A toolchain that already waits and signals under the lock needs no copies.
  file(REMOVE ${_fix_dir}/bits/atomic_wait.h ${_fix_dir}/bits/atomic_timed_wait.h)
endif()
