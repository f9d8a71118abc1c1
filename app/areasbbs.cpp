// Placeholder.
#include "app/areasbbs.h"
// Loads no list, and each tag passes.
void readareasbbs() {}
bool area_listed(const char*) { return true; }
