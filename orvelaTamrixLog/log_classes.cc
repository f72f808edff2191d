/*
 * Puts the runtime class descriptors of the log types into the class registry, after those of the
 * core classes.
 */
#include "orvelaTamrixLog/log_classes.h"

#include "core/collections.h"
#include "orvelaTamrixLog/log_array.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_params.h"
#include "orvelaTamrixLog/log_rec.h"

void RegisterLogClasses() {
  RegisterCoreClasses();
  // The list holds pointers to descriptors; no log object is created here.
  for (const CRuntimeClass* c :
       {RuntimeClassOf<CLogRec>(), RuntimeClassOf<CLogField>(), RuntimeClassOf<CLogArray>(),
        RuntimeClassOf<CLogString>(), RuntimeClassOf<CCliParam>(), RuntimeClassOf<CSrvParam>(),
        RuntimeClassOf<CCliInfo>(), RuntimeClassOf<CLogClientData>()}) {
    ClassRegistry::Register(c);
  }
}
