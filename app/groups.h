// Packet groups: merges each group of packets into one output packet.
#pragma once

void process_first_packet(char* name);
void process_packets(char* name);
void make_new_pkt(char* name);
