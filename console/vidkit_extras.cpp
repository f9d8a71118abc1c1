// Placeholder until the console extras land.
#include "console/vidkit.h"
