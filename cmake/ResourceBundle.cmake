# Compiles folders of files into one GResource bundle as C source.
#
# Run as a script:
#   cmake -DFOLDERS="<prefix>=<dir>|..." -DOUTPUT=<file.c> -DC_NAME=<name>
#         [-DMANUAL=ON] -P ResourceBundle.cmake
# Every file below each dir is embedded under its prefix with its path
# relative to dir. With MANUAL the bundle is registered by calling
# <name>_register_resource(); otherwise it registers itself at start.

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
string(REPLACE "|" ";" FOLDERS "${FOLDERS}")

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
set(source_dirs)
foreach(entry IN LISTS FOLDERS)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} prefix)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 dir)
  file(GLOB_RECURSE files RELATIVE "${dir}" "${dir}/*")
  if(NOT files)
    message(FATAL_ERROR "no files to embed in ${dir}")
  endif()
  list(SORT files)
  string(APPEND xml "  <gresource prefix=\"${prefix}\">\n")
  foreach(f IN LISTS files)
    string(APPEND xml "    <file>${f}</file>\n")
  endforeach()
  string(APPEND xml "  </gresource>\n")
  list(APPEND source_dirs "--sourcedir=${dir}")
endforeach()
string(APPEND xml "</gresources>\n")

file(WRITE "${OUTPUT}.xml" "${xml}")
set(manual)
if(MANUAL)
  set(manual --manual-register)
endif()
execute_process(
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name=${C_NAME} ${manual}
          ${source_dirs} --target=${OUTPUT} ${OUTPUT}.xml
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed for ${OUTPUT}")
endif()
