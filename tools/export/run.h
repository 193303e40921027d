// How a run of the export ends early.
#pragma once

// The message on standard error, then status 255: the groups finished so far
// are put in place first, the one being written is dropped.
[[noreturn]] void failRun(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The reader of standard output has gone: the run stops at once, without a
// message, with the status a shell shows for a program a broken pipe ended.
[[noreturn]] void stopAtBrokenPipe();

// A problem the run goes on after (an article or a group skipped): the
// message on standard error, and the run ends with status 1.
void reportSkipped(const char* format, ...) __attribute__((format(printf, 1, 2)));
