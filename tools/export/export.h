// tavo-export: the store's articles out as mbox (mboxrd) or as news batches.
#pragma once

#include <cstddef>

// Overview records read, and looked up under one hold of the history's lock.
constexpr size_t LOOKUP_RUN = 256;

// The program: its arguments (argv[0] its name) and its exit status:
// 0 every article exported, 1 some article or group skipped (each one
// reported), 2 a usage error (nothing read), 255 a fatal error, and at a
// broken pipe the status a shell shows for a program SIGPIPE ended.
int exportStore(int argc, char** argv);

// What --help prints.
extern const char EXPORT_HELP[];
