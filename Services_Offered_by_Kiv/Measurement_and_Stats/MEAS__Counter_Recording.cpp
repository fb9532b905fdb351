// Hooks kept for applications that record counters into a file of their own.
#include "Kiv__include/Services_offered_by_Kiv/MEAS__Counter_Recording.h"

FILE *counterfile = nullptr;

extern "C" KIV_API void doNothing() {}
