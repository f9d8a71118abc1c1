// Bundles taken a batch at a time: each renamed B.unp and its packet
// members written as B.<k>.pkw, then one sync makes every member of the
// batch durable, then each bundle's commit point (deleted, or kept as
// .bad), one directory sync, and the members' packet names. A sync costs
// the same for one file as for hundreds: a batch pays it once.
//
// Guarantees: until the batch's sync no bundle of it is deleted or kept as
// .bad, so that a crash or a failed write leaves each bundle the truth and
// its members scratch; a write failure gives every bundle of the batch its
// name back and its members are deleted; a member found not to be a packet
// gives its bundle alone its name back.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "app/bundlearchive.h"
#include "app/bundleinflate.h"
#include "platform/dosentries.h"
#include "platform/filestate.h"

// Steps 2 and 3 for surveyed bundle `b`, open and locked as `file`: the
// batch keeps the file (`file` becomes null) until the bundle's commit
// point. Its members come from `early` when inflated ahead, else from the
// file. Returns how many packets it added.
unsigned add_to_batch(const dos::entry& b, std::FILE*& file, const dos::filestate& state,
                      bundle::kind kind, bool whole, const bundle::survey& s,
                      std::unique_ptr<bundle::inflated> early);
// True when the batch is to be committed before another bundle is taken:
// it is at its limits, or no more files could be opened.
bool batch_full();
// True when no bundle is in the batch.
bool batch_empty();
// True when a bundle of this lower-case name is in the batch: its members'
// names would be taken.
bool in_batch(const std::string& lowercase);
// Steps 4 and 5 for every bundle of the batch, which is then empty.
void commit_batch();
// True once a write failed: no more bundles in this run.
bool unpack_stopped();
// A new phase: nothing in the batch, nothing stopped.
void reset_batch();
