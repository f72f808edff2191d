#include "fuzz/core/all_classes.h"

#include "admin/admin_function.h"
#include "cd_tools/tools_classes.h"
#include "core/collections.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"

void RegisterAllFuzzClasses() {
  RegisterCoreClasses();
  RegisterLogCmdClasses();
  RegisterAdminClasses();
  RegisterToolsClasses();
}
