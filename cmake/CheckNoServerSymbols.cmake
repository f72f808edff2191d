# cmake -DBINARY=FILE -P CheckNoServerSymbols.cmake: fails when the program
# holds any of the panel's server side (the log server, the TCP/IP transport,
# the system data service, the administration commands). The station talks
# to panels; linking their server would mean a library reached too far up.
if(NOT BINARY)
  message(FATAL_ERROR "BINARY not given")
endif()
execute_process(COMMAND nm -C "${BINARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm could not read ${BINARY}")
endif()
string(REGEX MATCHALL "[^\n]*(LogServer|TcpTransport|SystemDataService|CAF_)[^\n]*" found
       "${symbols}")
if(found)
  list(LENGTH found count)
  list(SUBLIST found 0 10 shown)
  list(JOIN shown "\n" text)
  message(FATAL_ERROR "${BINARY} holds ${count} server symbols, among them:\n${text}")
endif()
