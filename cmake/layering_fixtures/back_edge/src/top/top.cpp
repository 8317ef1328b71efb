// Reaches low through mid.
#include "low/low.h"
#include "top/top.h"

int top() { return mid() + low(); }
