// Placeholder.
#include "app/groups.h"
void process_first_packet(char*) {}
void process_packets(char*) {}
void make_new_pkt(char*) {}
