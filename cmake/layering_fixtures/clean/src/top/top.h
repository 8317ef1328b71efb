/*
 * Declares top() and brings in mid.h, and low.h through that.
 */
#pragma once
#include "mid/mid.h"

int top();
