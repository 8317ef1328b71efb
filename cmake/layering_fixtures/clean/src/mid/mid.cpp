/*
 * Defines mid() as low()'s result, with low.h arriving through mid.h.
 */
#include "mid/mid.h"

int mid() { return low(); }
