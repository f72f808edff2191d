/*
 * Supplies the base behaviour of the administration commands and enters their classes in the class
 * registry. Execute is the way in: it calls the virtual Perform, which does nothing here, so a
 * derived command brings the work. A derived Serialize calls the base version, then
 * SerializeStamp, then handles its own members. RegisterAdminClasses registers the core classes
 * before the commands and the process item.
 */
#include "admin/admin_function.h"

#include "admin/component_commands.h"
#include "admin/process_commands.h"
#include "admin/registry_commands.h"
#include "core/archive.h"
#include "core/collections.h"

ORV_IMPLEMENT_CLASS(CAdminFunctionClient, CObject, 0)

void CAdminFunctionClient::Serialize(Archive& ar) { CObject::Serialize(ar); }

bool CAdminFunctionClient::Execute(uint32_t) {
  Perform();
  return true;
}

void CAdminFunctionClient::Assign(const CAdminFunctionClient&) {}

void CAdminFunctionClient::Perform() {}

CD_CSerialize CAdminFunctionClient::SerializeStamp(Archive& ar, uint16_t stampSchema) {
  CD_CSerialize stamp(kProductVersion, stampSchema);
  stamp.Serialize(ar);
  // On loading, a caller can test the returned stamp to learn which members the archive holds, as
  // CAF_MvbRegisterApp does for serverPath.
  return stamp;
}

void RegisterAdminClasses() {
  RegisterCoreClasses();
  for (const CRuntimeClass* c : {
           RuntimeClassOf<CAdminFunctionClient>(),
           RuntimeClassOf<CAF_SetSystemTime>(),
           RuntimeClassOf<CAF_RegSrv>(),
           RuntimeClassOf<CAF_RegWriteValue>(),
           RuntimeClassOf<CAF_RegCreateKey>(),
           RuntimeClassOf<CAF_RegDeleteValue>(),
           RuntimeClassOf<CAF_MvbRegisterApp>(),
           RuntimeClassOf<CAF_RegisterLokalRemoteServer>(),
           RuntimeClassOf<CAF_MvbRegisterTypeLib>(),
           RuntimeClassOf<CAF_GetAllProcesses>(),
           RuntimeClassOf<CProcessItem>(),
           RuntimeClassOf<CAF_CreateProcess>(),
           RuntimeClassOf<CAF_TerminateProcess>(),
           RuntimeClassOf<CAF_QueryServerStatus>(),
           RuntimeClassOf<CAF_ManageService>(),
       }) {
    ClassRegistry::Register(c);
  }
}
