/*
 * Declares mid() and hands low.h on to whoever includes it.
 */
#pragma once
#include "low/low.h"

int mid();
