#include "core/archive.h"

#include <gtest/gtest.h>

#include "core/collections.h"

void RegisterClassesForTests() { RegisterCoreClasses(); }

TEST(ArchiveSmoke, EmptyStringBytes) {
  CMemFile f;
  {
    Archive ar(f, Archive::kStore);
    ar.WriteString(u"");
  }
  ASSERT_EQ(f.GetLength(), 4u);
}
