// The take-up of bundles an interrupted run was unpacking: a bundle still
// named B.unp was not committed, so the members written of it are scratch
// and it gets its name back; a member B.<k>.pkw with no B.unp beside it
// belongs to a committed bundle and holds the only copy of its mail, so it
// becomes a packet and is read in this run as a leftover.
#pragma once

// Runs with or without --unpack, before the other leftovers are taken up.
void takeup_bundles();
