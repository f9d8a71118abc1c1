// Directory scan, header signatures and the two table walks. The listing of
// the directory itself (parse_dir, listedname) is in scanorder.h.
#pragma once

#include <cstdint>

#include "app/base/vorn.h"
#include "app/scan/scanorder.h"
#include "platform/dosfile.h"

// The name of table entry `entry` as spelled on disk.
const char* listed_name(int32_t entry);
// The file table entry `entry` stood for when it was listed (its size is
// left to the reader: what was read of it).
dos::fileid listed_id(int32_t entry);
// The hold on table entry `entry` since it was listed: the reading takes
// it over (and leaves it not held) or releases it.
dos::held& listed_hold(int32_t entry);
// Reads the packet header of `name` through its hold, or, when it is not
// held, by opening it. False when there is no whole header.
bool read_header(const char* name, const dos::held& hold, pktheadertype& header);
// Adds the packet <s>.<pkte> to the table when it qualifies.
void process_dirfiles(char* s);
// Builds dirfiles and totaldirfiles, and reports the count: every leftover
// of an interrupted run that the take-up found (the table grows for them
// when they pass its room), then the oldest packets in the room left.
void getdirfiles();
// Calls `func` for every pending table entry, or those of signature `crcneeded`.
void parse_fastdir(dirfunc func, uint32_t crcneeded);
// Signature of a header: CRC-32 register over it with the mask applied.
uint32_t header_signature(const pktheadertype& header);
// Applies the signature mask of `group` to `candidate` (copies the masked bytes).
void mask_header(pktheadertype& candidate, const pktheadertype& group);
