# The files that the kelm package carries besides the program and that are
# made from the built kelm (cmake -P, a build step of cmake/Packaging.cmake):
#   -DKELM=<kelm> -DOUT=<folder> -DVERSION=<x.y>
# the manual page kelm.1.gz from kelm's own help (help2man), and the shell
# completion scripts completion.bash, completion.fish and completion.zsh
# from `kelm completion`.
#
# kelm runs without PROGRAMDATA, so that the defaults it shows are those of
# a machine without it.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)

function(run)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PROGRAMDATA ${ARGN}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${rc} ${err}")
  endif()
endfunction()

run(${HELP2MAN} --no-info --no-discard-stderr --section=1 "--name=mesh VPN client over WireGuard"
    --version-string=${VERSION} --output=${OUT}/kelm.1 ${KELM})
# As Debian wants it: the smallest, and without the time of the build.
run(${GZIP} -9nf ${OUT}/kelm.1)

foreach(shell bash fish zsh)
  run(${KELM} completion ${shell} OUTPUT_FILE ${OUT}/completion.${shell})
endforeach()
