// Duplicates: a message byte for byte identical to one already written to
// the group's output is not written again. Copies reach the inbound when a
// mailer repeats a session and delivers the same packet under another name,
// and when a run is interrupted after an output reached the disk but before
// its sources were deleted: the next run reads both.
//
// The reader asks about each message as it is about to index it, while its
// bytes are still in the cache from the copy into the master buffer; a copy
// is not indexed, so it takes no room there either. What is kept is a
// 16-byte digest per message taken, with the place in the output where the
// flush wrote it, in a table that grows with the messages of the group,
// never with their bytes. The digest only finds the candidates; the bytes
// decide: within one flush, where both messages are still in the master
// buffer, by comparing them there; against an earlier flush of the group,
// by reading the earlier one back from the output. Two messages that agree
// in their digests by chance, or because someone made them agree, cost a
// read and are both written. Every message indexed is written by the next
// flush, so a message taken is a message written.
#pragma once

#include <cstdint>

#include "app/base/vorn.h"

extern uint32_t totalduplicates;  // messages dropped as duplicates this run

// `entry` is the complete message the reader is about to index at
// msgptr[msgcount]. True when it is identical to one the group's output
// already has, from an earlier flush or from the index since the last one:
// it is counted as dropped and must not be indexed. Otherwise its digest is
// kept for the flush and false. Always false with keepduplicates. Should
// memory for the digests run out, or a read of the output fail, the
// messages are taken: a duplicate written is a nuisance, a message not
// written is mail lost. In a dry run, where the output holds nothing to
// compare with, a digest that matches one of an earlier flush decides.
bool already_taken(const msgpointer& entry);

// The index entries from `first` on are taken back, unwritten (the source
// they came from is left for a later run): their digests are forgotten, so
// that the same messages read again are taken, and msgcount becomes
// `first`.
void forget_taken(uint32_t first);

// The flush wrote the message the reader took as the `taken`-th since the
// last flush (counted from 0: its place in the index before the sort), of
// `size` bytes, at `offset` of outfile: a later copy is compared with it
// there.
void note_written(uint32_t taken, int64_t offset, int32_t size);

// The group's output is finished: the next group starts with no digest.
void forget_digests();
