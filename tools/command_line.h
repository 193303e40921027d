// What the programs share on their command line: GNU --help and --version,
// and a usage error for anything else, decided before anything is opened;
// and the first step of every program.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/process.h"
#include "tavo_tools_version.h"

namespace tools {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FATAL = 255;

// The first call of every program's main, before anything is opened: a
// closed standard descriptor gets /dev/null, so that no file of the store
// can take its number and receive the program's output (cron and daemons
// may start a program so). Nothing when the program goes on; otherwise the
// exit status `failure`, after a message.
inline std::optional<int> openStandardFiles(const char* name, int failure = EXIT_FATAL) {
  if (platform::openClosedStandardFiles()) return std::nullopt;
  std::fprintf(stderr, "%s: cannot open /dev/null for a closed standard descriptor: %s\n", name,
               std::strerror(errno));
  return failure;
}

inline int printVersion(const char* name) {
  std::printf("%s (" TAVO_TOOLS_PACKAGE ") " TAVO_TOOLS_VERSION "\n"
              "Copyright (C) 2026 The tavo-tools authors.\n"
              "License MIT <https://opensource.org/licenses/MIT>.\n"
              "This is free software: you are free to change and redistribute it.\n"
              "There is NO WARRANTY, to the extent permitted by law.\n",
              name);
  return 0;
}

// Text for standard output; a closed or full output is a failure, not help
// that silently went nowhere.
inline int printOut(const char* name, int status, int failure = EXIT_FATAL) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write the standard output\n", name);
    return failure;
  }
  return status;
}

// For a tool that takes no arguments for its work. Nothing when there are
// none, and the tool goes on; otherwise the exit status, after help, version
// or a usage error.
inline std::optional<int> noArguments(int argc, char** argv, const char* name, const char* help) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") != 0 && std::strcmp(argv[i], "--version") != 0) {
      std::fprintf(stderr,
                   "%s: unexpected argument '%s'\n"
                   "Usage: %s [--help | --version]\n",
                   name, argv[i], name);
      return EXIT_USAGE;
    }
  }
  if (argc < 2) return std::nullopt;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(help, stdout);
    return printOut(name, 0);
  }
  return printOut(name, printVersion(name));
}

}  // namespace tools
