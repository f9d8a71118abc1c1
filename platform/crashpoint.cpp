// The crash marks of the shipped program: none of them does anything.
#include "platform/crashpoint.h"

void crashpoint(const char*) {}
void crashpoint_synced(int) {}
void crashpoint_synced_directory() {}
void crashpoint_syncing_directory() {}
long crashpoint_clock_ahead() { return 0; }
bool crashpoint_closes_late() { return false; }
