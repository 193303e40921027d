// Runs rehist, convert or tavo-export with a fault plan installed in the
// platform layer:
//   fault_runner PLAN COUNTS-FILE rehist|convert
//   fault_runner PLAN COUNTS-FILE export [ARGUMENT...]
// PLAN is the text form of platform/fault_platform.h ("write:5:ENOSPC", "-"
// for none). At the very end of the process, after every global object is
// gone, the counts of writes, reads, opens, fired faults and of all platform
// calls go to COUNTS-FILE, so a test can plan a fault, or a crash, for every
// operation of a run. TAVO_POWER_LOSS plans a power loss under the faults
// (platform/power_loss_platform.h), over the store that TAVO names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fault_platform.h"
#include "platform/platform.h"
#include "platform/power_loss_platform.h"

namespace {

// Defined before the program's globals: built first, destroyed last, so the
// faults cover the databases' close at exit too.
struct FaultSetup {
  platform::PowerLossPlatform power{platform::posix()};
  platform::FaultPlatform faults{power};
  platform::ScopedPlatform use{faults};
  std::string countsFile;

  ~FaultSetup() {
    if (countsFile.empty()) return;
    if (std::FILE* f = std::fopen(countsFile.c_str(), "w")) {
      std::fprintf(f, "%llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(faults.writes()),
                   static_cast<unsigned long long>(faults.reads()),
                   static_cast<unsigned long long>(faults.opens()),
                   static_cast<unsigned long long>(faults.faultsFired()),
                   static_cast<unsigned long long>(faults.operations()));
      std::fclose(f);
    }
  }
} setup;

}  // namespace

#include "store/store.h"
#include "textui/message_window.h"
#include "tools/convert/convert.h"
#include "tools/export/export.h"
#include "tools/rehist/rehist.h"

// As the tools define theirs; main gives the screen rehist's setting for rehist.
Screen screen(ClearToEol::MAY_MOVE_CURSOR);
Desktop desktop;
MessageWindow messageWindow(&desktop);
Store store;

int main(int argc, char** argv) {
  if (argc < 4 || (argc > 4 && std::strcmp(argv[3], "export") != 0)) {
    std::fputs("usage: fault_runner PLAN COUNTS-FILE rehist|convert|export [ARGUMENT...]\n", stderr);
    return 2;
  }
  std::string error;
  if (std::strcmp(argv[1], "-") != 0 && !platform::configureFromPlan(setup.faults, argv[1], &error)) {
    std::fprintf(stderr, "fault_runner: bad plan: %s\n", error.c_str());
    return 2;
  }
  if (!platform::planPowerLossFromEnvironment(setup.power, "TAVO_POWER_LOSS", "TAVO", &error)) {
    std::fprintf(stderr, "fault_runner: bad power loss: %s\n", error.c_str());
    return 2;
  }
  setup.countsFile = argv[2];
  if (std::strcmp(argv[3], "rehist") == 0) {
    screen.clearToEol = ClearToEol::KEEPS_CURSOR;  // nothing is drawn before this
    return rebuildHistory();
  }
  if (std::strcmp(argv[3], "convert") == 0) return convertStore();
  // The export's arguments follow its name, as its own command line has them.
  if (std::strcmp(argv[3], "export") == 0) return exportStore(argc - 3, argv + 3);
  std::fputs("fault_runner: tool must be rehist, convert or export\n", stderr);
  return 2;
}
