/*
 * Registers the system-data and log classes for this test program.
 */
#include "orvelaTamrixLog/log_classes.h"
#include "sysdata/sysdata_records.h"

void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}
