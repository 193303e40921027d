// dbmdump [--history] [--check] [--page-size N] BASE, or --help, --version
//
// Checks the database pair BASE.dir / BASE.pag and prints its pairs, one
// per line in page then pair order: KEY<TAB>HEX, or with --history
// KEY<TAB>DAY<TAB>POSITION. --check prints only a summary. Under --history a
// value that is not 8 bytes long is damage: the history holds nothing else.
// Exit status: 0 sound, 1 damaged (problems on stderr), 2 usage error, a
// file that cannot be read, or a pair too large for the memory there is.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "checker/dbm_check.h"
#include "platform/platform.h"
#include "tools/command_line.h"

namespace {

constexpr int EXIT_SOUND = 0;
constexpr int EXIT_DAMAGED = 1;
constexpr int EXIT_TROUBLE = 2;

const char NAME[] = "tavo-dbmdump";
const char USAGE[] = "Usage: tavo-dbmdump [--history] [--check] [--page-size N] BASE\n";
const char HELP[] =
    "Usage: tavo-dbmdump [--history] [--check] [--page-size N] BASE\n"
    "Check the database pair BASE.dir and BASE.pag without changing it, then\n"
    "print every entry, one per line in page order: KEY<TAB>VALUE in hex.\n"
    "Bytes of a key outside printable ASCII, and backslash, are escaped.\n"
    "\n"
    "      --history      the values are history entries: print each as\n"
    "                     KEY<TAB>DAY<TAB>POSITION; a value that is not 8 bytes\n"
    "                     long counts as damage\n"
    "      --check        print only a summary line\n"
    "      --page-size N  the pages' size in bytes, 4 to 65535 (default 2048)\n"
    "      --             end of options: BASE may begin with a dash\n"
    "      --help         display this help and exit\n"
    "      --version      output version information and exit\n"
    "\n"
    "Example: tavo-dbmdump --history --check \"$TAVO/history\"\n"
    "\n"
    "Exit status:\n"
    "  0  the pair is sound\n"
    "  1  the pair is damaged (one line per problem on standard error)\n"
    "  2  usage error, or a file cannot be read\n"
    "\n"
    "Full documentation: man 1 tavo-dbmdump\n";

bool parsePageSize(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < dbmcheck::MIN_PAGE_SIZE || value > dbmcheck::MAX_PAGE_SIZE) return false;
  out = value;
  return true;
}

// The file of the pair that handle h writes into (a listing appended with
// `>> history.pag`), or nullptr; `size` is that file's length.
const std::string* pairFileAt(platform::Handle h, const std::string (&names)[2], int64_t& size) {
  platform::Platform& os = platform::current();
  platform::FileStamp at;
  if (os.stampOf(h, at) != 0) return nullptr;
  size = at.size;
  for (const std::string& name : names) {
    platform::FileStamp file;
    if (os.stamp(name.c_str(), file) == 0 && file.device == at.device && file.inode == at.inode) {
      return &name;
    }
  }
  return nullptr;
}

// A pair too large for the memory we may have is not one we judged: the
// status of a pair that cannot be read, not an abort.
[[noreturn]] void outOfMemory() {
  std::fputs("tavo-dbmdump: out of memory\n", stderr);
  std::_Exit(EXIT_TROUBLE);
}

std::string counted(uint32_t n, const char* singular, const char* plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = tools::openStandardFiles(NAME, EXIT_TROUBLE)) return *status;
  std::set_new_handler(outOfMemory);
  bool history = false;
  bool checkOnly = false;
  uint32_t pageSize = dbmcheck::DEFAULT_PAGE_SIZE;
  std::string base;
  bool haveBase = false;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!optionsDone && arg == "--help") {
      std::fputs(HELP, stdout);
      return tools::printOut(NAME, EXIT_SOUND, EXIT_TROUBLE);
    } else if (!optionsDone && arg == "--version") {
      tools::printVersion(NAME);
      return tools::printOut(NAME, EXIT_SOUND, EXIT_TROUBLE);
    } else if (!optionsDone && arg == "--history") {
      history = true;
    } else if (!optionsDone && arg == "--check") {
      checkOnly = true;
    } else if (!optionsDone && arg == "--page-size") {
      if (i + 1 >= argc) {
        std::fputs(USAGE, stderr);
        return EXIT_TROUBLE;
      }
      std::string text = argv[++i];
      if (!parsePageSize(text, pageSize)) {
        std::fprintf(stderr, "%s: page size '%s' is not a number in %u..%u\n", NAME, text.c_str(),
                     dbmcheck::MIN_PAGE_SIZE, dbmcheck::MAX_PAGE_SIZE);
        return EXIT_TROUBLE;
      }
    } else if (!optionsDone && arg == "--") {
      optionsDone = true;
    } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "%s: unknown option '%s'\n", NAME, arg.c_str());
      std::fputs(USAGE, stderr);
      return EXIT_TROUBLE;
    } else if (!haveBase && !arg.empty()) {
      base = arg;
      haveBase = true;
    } else {
      std::fputs(USAGE, stderr);
      return EXIT_TROUBLE;
    }
  }
  if (!haveBase) {
    std::fputs(USAGE, stderr);
    return EXIT_TROUBLE;
  }

  // What we print must never go into the database it describes.
  const std::string pairNames[2] = {base + ".dir", base + ".pag"};
  int64_t size = 0;
  if (pairFileAt(platform::STANDARD_ERROR, pairNames, size)) return EXIT_TROUBLE;
  if (const std::string* name = pairFileAt(platform::STANDARD_OUTPUT, pairNames, size)) {
    // With `>` the shell has emptied it before we ran: say so, or the
    // refusal reads as if the file were as it was.
    std::fprintf(stderr, "%s: standard output is %s%s; nothing written into it\n", NAME, name->c_str(),
                 size == 0 ? ", which is empty" : "");
    return EXIT_TROUBLE;
  }

  dbmcheck::Values values = history ? dbmcheck::Values::HISTORY : dbmcheck::Values::ANY;
  dbmcheck::Report report;
  std::string error;
  dbmcheck::FileStatus status = dbmcheck::checkFiles(base, pageSize, report, error, values);
  if (status == dbmcheck::FileStatus::UNREADABLE) {
    std::fprintf(stderr, "%s: %s\n", NAME, error.c_str());
    return EXIT_TROUBLE;
  }
  if (status == dbmcheck::FileStatus::DAMAGED) {
    for (const std::string& problem : report.problems) {
      std::fprintf(stderr, "%s\n", problem.c_str());
    }
    if (report.stopped) {
      std::fprintf(stderr, "%s: stopped after %zu problems\n", NAME, report.problems.size());
    }
    return EXIT_DAMAGED;
  }

  std::string out;
  if (checkOnly) {
    out = "ok: " + counted(report.pageCount, "page", "pages") + ", " +
          std::to_string(report.freePages) + " free, " +
          counted(static_cast<uint32_t>(report.pairs.size()), "key", "keys") + "\n";
  } else {
    for (const dbmcheck::Pair& pair : report.pairs) {
      out += dbmcheck::formatPair(pair, values);
      out += '\n';
    }
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write the standard output\n", NAME);
    return EXIT_TROUBLE;
  }
  return EXIT_SOUND;
}
