// A test may reach what its TEST_DEPS reach.
#include "mid/mid.h"
#include "top/top.h"
