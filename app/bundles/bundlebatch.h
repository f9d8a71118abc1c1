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
#include <functional>
#include <memory>
#include <string>

#include "app/bundles/bundlearchive.h"
#include "app/bundles/bundleinflate.h"
#include "platform/dosentries.h"
#include "platform/filestate.h"

// Steps 2 and 3 for surveyed bundle `b`, open and locked as `file`: the
// batch keeps the file (`file` becomes null) until the bundle's commit
// point. Its members come from `early` when inflated ahead, else from the
// file. When a member cannot be opened for want of a descriptor and none
// is left to sync and close, `let_go` is called to close the bundles the
// caller holds open ahead (true when it closed any) and the open is tried
// again. Returns how many packets it added; -1 when the bundle was given
// its name back, untouched and with no line, because the bundles before it
// in the batch hold the descriptors its members need: it is to be taken
// again once the batch is committed.
int add_to_batch(const dos::entry& b, std::FILE*& file, const dos::filestate& state,
                 bundle::kind kind, bool whole, const bundle::survey& s,
                 std::unique_ptr<bundle::inflated> early, const std::function<bool()>& let_go);
// True when the batch is to be committed before another bundle is taken:
// it is at its limits, or no more files could be opened.
bool batch_full();
// True when no bundle is in the batch.
bool batch_empty();
// When the batch holds more than one bundle, the last is given its name
// back, untouched and with no line, and the batch ends: the descriptor it
// held is the one the batch's commit needs when every other is taken.
// Its name as listed, to be taken again after the commit; else empty.
std::string give_back_last();
// True when a bundle of this lower-case name is in the batch: its members'
// names would be taken.
bool in_batch(const std::string& lowercase);
// Steps 4 and 5 for every bundle of the batch, which is then empty.
void commit_batch();
// True once a write failed: no more bundles in this run.
bool unpack_stopped();
// A new phase: nothing in the batch, nothing stopped.
void reset_batch();
