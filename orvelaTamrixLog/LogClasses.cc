/*
 * Adds the runtime class of each log record type to the class registry after the core collections,
 * so that archives which name these classes can be read back into objects.
 */
#include "orvelaTamrixLog/LogClasses.h"

#include "core/collections.h"
#include "orvelaTamrixLog/LogArray.h"
#include "orvelaTamrixLog/LogField.h"
#include "orvelaTamrixLog/LogParams.h"
#include "orvelaTamrixLog/LogRec.h"

void RegisterLogClasses() {
  RegisterCoreClasses();
  for (const CRuntimeClass* c :
       {RuntimeClassOf<CLogRec>(), RuntimeClassOf<CLogField>(), RuntimeClassOf<CLogArray>(),
        RuntimeClassOf<CLogString>(), RuntimeClassOf<CCliParam>(), RuntimeClassOf<CSrvParam>(),
        RuntimeClassOf<CCliInfo>(), RuntimeClassOf<CLogClientData>()}) {
    ClassRegistry::Register(c);
  }
}
