// The store test binary's one global Store; the programs define theirs in
// their own globals translation unit.
#include "store/store.h"

Store store;
