# cmake -DBINARY=FILE -P CheckNoServerSymbols.cmake: fails when the program
# holds any of the panel's server side (the log server, the TCP/IP transport,
# the system data service, the administration commands). The station talks
# to panels; linking their server would mean a library reached too far up.
if(NOT BINARY)
  message(FATAL_ERROR "BINARY not given")
endif()
# grep rather than a CMake regex: a sanitizer build's symbol list runs to
# megabytes.
execute_process(COMMAND nm -C "${BINARY}"
                COMMAND grep -E "\\b(LogServer|TcpTransport|SystemDataService|CAF_[A-Za-z]+)\\b"
                OUTPUT_VARIABLE found RESULTS_VARIABLE results)
list(GET results 0 nmResult)
if(NOT nmResult EQUAL 0)
  message(FATAL_ERROR "nm could not read ${BINARY}")
endif()
if(found)
  string(REGEX MATCHALL "[^\n]+" lines "${found}")
  list(LENGTH lines count)
  list(SUBLIST lines 0 10 shown)
  list(JOIN shown "\n" text)
  message(FATAL_ERROR "${BINARY} holds ${count} server symbols, among them:\n${text}")
endif()
