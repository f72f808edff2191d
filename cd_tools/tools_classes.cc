/*
 * Fills the ClassRegistry in one call: the core classes go in first through RegisterCoreClasses,
 * then the eight classes of this library one by one, so a new archivable class here needs its own
 * line.
 */
#include "cd_tools/tools_classes.h"

#include "cd_tools/backup_file.h"
#include "cd_tools/cd_memfile.h"
#include "cd_tools/containers.h"
#include "core/collections.h"

void RegisterToolsClasses() {
  RegisterCoreClasses();
  ClassRegistry::Register(RuntimeClassOf<CD_CObListSync>());
  ClassRegistry::Register(RuntimeClassOf<CD_CObList>());
  ClassRegistry::Register(RuntimeClassOf<CD_CObArray>());
  ClassRegistry::Register(RuntimeClassOf<CD_CDWordArray>());
  ClassRegistry::Register(RuntimeClassOf<CD_CMapStringToDWordSync>());
  ClassRegistry::Register(RuntimeClassOf<CD_CMapDWordToStringSync>());
  ClassRegistry::Register(RuntimeClassOf<CD_CMemFile>());
  ClassRegistry::Register(RuntimeClassOf<CD_CBackupFile>());
}
