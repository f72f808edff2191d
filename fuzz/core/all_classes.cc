#include "fuzz/core/all_classes.h"

#include "core/collections.h"
#include "orvelaTamrixLog/LogClasses.h"

void RegisterAllFuzzClasses() {
  RegisterCoreClasses();
  RegisterLogClasses();
}
