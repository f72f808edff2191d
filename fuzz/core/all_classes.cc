/*
 * Calls the registration function of each module in turn, core first; a module added later needs
 * its call here too.
 */
#include "fuzz/core/all_classes.h"

#include "admin/admin_function.h"
#include "cd_tools/tools_classes.h"
#include "core/collections.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/log_classes.h"
#include "sysdata/sysdata_records.h"

void RegisterAllFuzzClasses() {
  RegisterCoreClasses();
  RegisterLogClasses();
  RegisterLogCmdClasses();
  RegisterAdminClasses();
  RegisterToolsClasses();
  RegisterSysdataClasses();
}
