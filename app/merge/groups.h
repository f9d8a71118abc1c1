// Packet groups: merges each group of packets into one output packet.
#pragma once

// Processes the whole group of the table entry at curdirfile: writes its
// messages, sorted, to <name>.new (or a fresh name when that file exists).
// Set when a group's output could not be created (a full disk, no free
// inode): its packets stay as they are for the next run, and the run ends
// with exit_write_failed so that a script does not take it for success.
extern bool createfailed;

void process_first_packet(char* name);
// Reads the packet <name>.<pkte> into the group when its header matches,
// then renames it to .kll and marks its table entry done.
void process_packets(char* name);
// The rename pass: gives <name>.new the packet extension when this run
// wrote it to the end with a message in it.
void make_new_pkt(char* name);
