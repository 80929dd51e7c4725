// Stage marks for the benchmark build of the installer (benchmarks/), which
// defines KAVO_STAGE_TIMES and records when each stage of a run ends. In
// every other build, the shipped program included, they compile to nothing.
#pragma once

#ifdef KAVO_STAGE_TIMES
// Records the performance counter under name (a string literal).
void MarkStage(const char* name);
// Appends the marks of this run as one line to the file named by the
// environment variable KAVO_STAGE_TIMES_FILE.
void WriteStageTimes();
#else
inline void MarkStage(const char*) {}
inline void WriteStageTimes() {}
#endif
