// Duplicates: a message byte for byte identical to one already written to
// the group's output is not written again. Copies reach the inbound when a
// mailer repeats a session and delivers the same packet under another name,
// and when a run is interrupted after an output reached the disk but before
// its sources were deleted: the next run reads both.
//
// What is kept is a 16-byte digest per message written, in a table that
// grows with the messages of the group, never with their bytes. Within one
// flush, where both messages are still in the master buffer, a digest match
// is confirmed by comparing the bytes; against an earlier flush of the group
// the digest decides.
#pragma once

#include <cstdint>

extern bool keepduplicates;       // --keep-duplicates: every message is written; set by getoptions
extern uint32_t totalduplicates;  // messages dropped as duplicates this run

// A flush is about to write the index (msgptr, msgcount) in its order.
void start_duplicate_check();
// Called for each index entry in order just before it would be written,
// while its bytes are read anyway: true when the message is identical to
// one written earlier to the group's output, and is counted as dropped;
// otherwise its digest is remembered as written. Always false with
// keepduplicates. Should memory for the digests run out, the messages are
// written: a duplicate written is a nuisance, a message not written is mail
// lost.
bool already_written(uint32_t i);

// The group's output is finished: the next group starts with no digest.
void forget_digests();
