#pragma once
// Moved to graph/HotLoop.h (the lowest layer uses it too).
#include "graph/HotLoop.h"
