// The fuzzers link the containers without the runtime.  The allocation
// wrappers look for a running runtime through this pointer; here there never
// is one, as before Kiv__start.
#include "Kiv__structs__int.h"

TopEnv *_KivTopEnv = nullptr;
