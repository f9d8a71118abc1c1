// Placeholder.
#include "app/dirscan.h"
void parse_dir(const char*, dirfunc) {}
void process_dirfiles(char*) {}
// Zeroes the shared count at every call, so no earlier total outlives it.
void getdirfiles() { totaldirfiles = 0; }
void parse_fastdir(dirfunc, uint32_t) {}
uint32_t header_signature(const pktheadertype&) { return 0; }
void mask_header(pktheadertype&, const pktheadertype&) {}
