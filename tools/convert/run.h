// What the rooms of a conversion share: how the names of files are compared
// and taken apart, and how a failure is reported and ends the run.
#pragma once

#include <functional>
#include <string>
#include <thread>

// nameKey, how the names of files are compared, is the store's.
#include "store/layout.h"

// The directory part of a path: "." when it names none.
std::string directoryOf(const std::string& path);

// "PATH: what went wrong" on standard error; when the run is out of
// descriptors, what holds them too.
void reportError(const std::string& path, int err);

// True for the errors of an open that found no descriptor free.
bool outOfDescriptors(int err);

// Ends the threads that read groups and create temporaries ahead, if they
// run, and waits for them.
void stopThreads();

// A thread for `body`. Signals stay with the caller's thread, where the run
// time handles them; but for those of the thread's own faults, such as a
// mapped page lost. Throws std::system_error where no thread can be had.
std::thread threadLeavingSignals(std::function<void()> body);

// Ends the run with 255 after a failure already reported; the reading
// ahead is stopped and the databases are closed first.
[[noreturn]] void endRun();

// Reports the failure, then ends the run.
[[noreturn]] void failRun(const std::string& path, int err);

// A rename into a directory survives a power loss only once the directory
// is synced; the journal's next line must not get there first. Ends the
// run on a failure.
void syncDirectoryOf(const std::string& path);
