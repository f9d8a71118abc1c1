// Placeholder.
#include "app/buffers.h"
// Allocates nothing; the buffer globals keep their values.
void allocate_buffers() {}
