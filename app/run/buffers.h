// The working buffers of the packet engine and the screen layout of the
// processing phase.
#pragma once

// Allocates the master buffer, the two stream buffers and the message index,
// reports their sizes, draws the separator and narrows the console window
// below it. Ends the program with 255 (no master buffer) or 1 (no index).
void allocate_buffers();
