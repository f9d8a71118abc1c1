// Sort and flush: writes the indexed messages in order to the group's
// output packet and deletes the sources whose messages are all written.
#pragma once

extern const char endoflinechars[4];  // ^A, LF, CR

int strlinecmp(const char* s1, const char* s2);
int strlineicmp(const char* s1, const char* s2);
int compare(const void* op1, const void* op2);
void sortstuff();
void dump_memory();
void make_old_die(char* name);
