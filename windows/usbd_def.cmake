# Writes a module definition file for USBD.SYS from the toolchain's libusbd.a.
# The toolchain's import library names the stdcall routines with their decoration
# (USBD_CreateConfigurationRequestEx@8), which USBD.SYS does not export; rebuilt from this file
# with dlltool -k, the imports take the plain names and the driver keeps its decorated symbols.
# Run with -DNM=<nm> -DLIBRARY=<libusbd.a> -DOUTPUT=<usbd.def>.
execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[0-9a-fA-F]+ T _USBD_[^\r\n]+" thunks "${symbols}")
set(exports)
foreach(thunk IN LISTS thunks)
  string(REGEX REPLACE "^[0-9a-fA-F]+ T _" "" name "${thunk}")
  list(APPEND exports ${name})
endforeach()
if(NOT exports)
  message(FATAL_ERROR "${LIBRARY} defines no USBD_ routines")
endif()
list(SORT exports)
list(REMOVE_DUPLICATES exports)
list(JOIN exports "\n" lines)
file(WRITE ${OUTPUT} "LIBRARY USBD.SYS\nEXPORTS\n${lines}\n")
