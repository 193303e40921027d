// tavo-export: a store's articles out as mbox and as news batches.
#include "store/store.h"
#include "tools/export/export.h"

Store store;

int main(int argc, char** argv) { return exportStore(argc, argv); }
