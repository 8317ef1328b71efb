/*
 * Defines low() as the constant 1, with no further calls.
 */
#include "low/low.h"

int low() { return 1; }
