/* Every public header, included together. */
#include "Kiv.h"
#include "Kiv__export.h"
#include "Kiv__memory.h"
#include "Kiv__primitive_data_types.h"
#include "Kiv__structs__common.h"
#include "kivhistogram.h"
#include "Services_offered_by_Kiv/MEAS__Counter_Recording.h"
