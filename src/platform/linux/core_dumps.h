#pragma once

// What the agent holds in memory is private: dictated text, the audio it came from, the
// clipboard history's clips. So neither a core dump nor another program of the same user gets
// it. The process is made non-dumpable (no core file from the kernel; no ptrace attach, no
// /proc/PID/mem for programs of the same user, gdb's gcore among them), and its
// coredump_filter keeps only the ELF headers, so a dump that is taken anyway (the kernel's
// with fs.suid_dumpable=2, or a debugger run by root, which honours the filter) holds no
// anonymous or shared memory: no heap, no stacks, no audio buffers.
namespace mv::linux_platform {

// Applies both measures, unless `allowCoreDumps` (the --allow-core-dumps option, for
// debugging), which leaves the process as the system made it. Call first thing in main(),
// before any private data exists. A measure that cannot be applied is said in one line.
void keepPrivateMemoryOutOfDumps(bool allowCoreDumps);

}  // namespace mv::linux_platform
