// The take-up of what an interrupted run left behind (see takeup.cpp).
#pragma once

// Before the scan: every <base>.kll and <base>.new larger than 60 bytes that
// starts with a packet header becomes <base>.<pkte> again (or a fresh name
// when that is taken), so that this run reads it; a <base>.new that holds
// no message (empty, or a packet header alone) is deleted; the filtered
// mail an interrupted run left waiting is taken up (see filtered.h).
void takeup_leftovers();
