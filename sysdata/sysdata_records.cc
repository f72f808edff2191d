/*
 * Writes and reads the system data records field by field. The two branches of each Serialize
 * mirror one another, so a field added or moved in one must change in the other, or the fields
 * after it are misread.
 */
#include "sysdata/sysdata_records.h"

#include "cd_tools/tools_classes.h"
#include "core/archive.h"

ORV_IMPLEMENT_CLASS(CD_CSysSystem_Data, CObject, 0)
ORV_IMPLEMENT_CLASS(CD_CSysAllData, CObject, 0)

void CD_CSysSystem_Data::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  std::u16string* texts[] = {&Station, &Text1, &Text2, &Text3, &Text4, &Text5, &Text6};
  if (ar.IsStoring()) {
    ar.WriteDWord(Echo);
    ar.WriteDWord(Kind);
    ar.WriteDWord(Status);
    for (uint32_t word : MemoryStatus) ar.WriteDWord(word);
    for (const std::u16string* text : texts) ar.WriteString(*text);
    ar.WriteDWord(Number1);
    ar.WriteDWord(Number2);
    ar.WriteDWord(Number3);
  } else {
    Echo = ar.ReadDWord();
    Kind = ar.ReadDWord();
    Status = ar.ReadDWord();
    for (uint32_t& word : MemoryStatus) word = ar.ReadDWord();
    for (std::u16string* text : texts) *text = ar.ReadString();
    Number1 = ar.ReadDWord();
    Number2 = ar.ReadDWord();
    Number3 = ar.ReadDWord();
  }
  // The collections choose the direction from the archive themselves, so they stand outside the
  // branches.
  Names.Serialize(ar);
  Values.Serialize(ar);
  // Objects must stay last: SendStreamed relies on an archived request ending in its packet's
  // content length.
  Objects.Serialize(ar);
}

void CD_CSysAllData::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteDWord(Number);
    ar.WriteString(Text);
  } else {
    Number = ar.ReadDWord();
    Text = ar.ReadString();
  }
}

void RegisterSysdataClasses() {
  RegisterToolsClasses();
  ClassRegistry::Register(RuntimeClassOf<CD_CSysSystem_Data>());
  ClassRegistry::Register(RuntimeClassOf<CD_CSysAllData>());
}
