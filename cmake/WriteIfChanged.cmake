# sl_write_if_changed(<file> <text>): writes <text> to <file>, but only when
# the file does not hold exactly that text already.
#
# Every target of the Makefile configures its build folder before building
# it. A file that the configure writes and a build step reads (the linker's
# version script, say) must keep its time stamp when nothing in it changed:
# rewritten, it is newer than what was built from it, and Ninja relinks the
# library and every program linked to it on an unchanged tree. file(WRITE)
# always rewrites; configure_file() and file(CONFIGURE) would not, but they
# substitute @VAR@ and ${VAR} in the text. This writes the text as it is.
function(sl_write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" _sl_old)
    if(_sl_old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()
