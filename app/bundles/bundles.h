// The unpack phase (--unpack): every mail bundle in the inbound, oldest
// first, has its packet members made into packet files before the scan,
// so that the run merges them like any packet. A bundle stays the truth
// until all its members are on disk; then it is deleted (or kept as .bad
// when damaged) and the directory synced, and only then do the members get
// packet names. A bundle that holds anything but packets, or that cannot be
// read safely, is left for the tosser with a line saying why.
#pragma once

// Unpacks the bundles of the current directory when --unpack is given; in
// a dry run says what it would unpack and touches nothing.
void unpack_bundles();
