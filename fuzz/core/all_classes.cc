#include "fuzz/core/all_classes.h"

#include "core/collections.h"

void RegisterAllFuzzClasses() { RegisterCoreClasses(); }
