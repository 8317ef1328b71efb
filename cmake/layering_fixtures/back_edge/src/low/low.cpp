#include "low/low.h"

// The planted back-edge.
#include "top/top.h"

int low() { return 1; }
