/*
 * Declares low(), which mid.h passes on to its own includers.
 */
#pragma once
#include <string>

int low();
