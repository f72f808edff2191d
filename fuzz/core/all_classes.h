// Registers every archivable class the fuzz programs link.
#ifndef FUZZ_CORE_ALL_CLASSES_H_
#define FUZZ_CORE_ALL_CLASSES_H_

void RegisterAllFuzzClasses();

#endif  // FUZZ_CORE_ALL_CLASSES_H_
