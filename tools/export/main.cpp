// tavo-export: a store's articles out as mbox and as news batches.
#include <optional>

#include "store/store.h"
#include "tools/command_line.h"
#include "tools/export/export.h"

Store store;

int main(int argc, char** argv) {
  if (const std::optional<int> status = tools::openStandardFiles("tavo-export")) return *status;
  return exportStore(argc, argv);
}
