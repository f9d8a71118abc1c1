// The digest of vorn_samedigest, a test build of the program: every message
// gets the same value, so that only the comparison of their bytes can tell
// a message from a copy. Linked ahead of the library, it takes the place of
// the program's keyed digest.
#include "app/output/digest.h"

digesttype digest(const void*, std::size_t) { return digesttype{1, 1}; }
