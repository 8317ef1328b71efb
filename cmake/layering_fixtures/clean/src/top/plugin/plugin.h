#pragma once
#include "fmt/format.h"
#include "top/top.h"
