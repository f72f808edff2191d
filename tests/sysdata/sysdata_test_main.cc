#include "orvelaTamrixLog/LogClasses.h"
#include "sysdata/sysdata_records.h"

void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}
