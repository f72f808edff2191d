// Keeping a process's memory out of core dumps and away from other processes
// of the same user. The service and the station hold the transport password
// (and the service its TLS key) in buffers that no one place owns: socket
// chunks, message streams, archived texts, freed heap. Marking each with
// MADV_DONTDUMP would need them all on pages of their own and still miss the
// copies left in freed memory, so the whole process is kept out instead.
//
// Threads: call once, early in main, before secrets are read.
#ifndef PLATFORM_CORE_DUMP_H_
#define PLATFORM_CORE_DUMP_H_

namespace platform {

// No core file of this process (a soft core size limit of 0), and it is
// marked not dumpable: the kernel then writes no core through a pipe to a
// dump collector either, and processes of the same user without the right to
// trace others can neither attach to it nor read its memory. A debugger that
// started the program keeps working. False when the system refused either.
bool ForbidCoreDumps();
// Whether both hold for this process now.
bool CoreDumpsForbidden();

}  // namespace platform

#endif  // PLATFORM_CORE_DUMP_H_
