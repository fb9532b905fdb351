/* Every public header by its place under kiv/, as an installed tree or the
 * build tree's include directory offers them. */
#include <kiv/Kiv.h>
#include <kiv/Kiv__export.h>
#include <kiv/Kiv__memory.h>
#include <kiv/Kiv__primitive_data_types.h>
#include <kiv/Kiv__structs__common.h>
#include <kiv/kivhistogram.h>
#include <kiv/kivqueue.h>
#include <kiv/kivdynarray.h>
#include <kiv/kivhash.h>
#include <kiv/jenkinsHash_lookup3.h>
#include <kiv/Services_offered_by_Kiv/MEAS__Counter_Recording.h>
#include <kiv/langlets/KivServ__wrapper_library.h>
#include <kiv/langlets/Pipes.h>
#include <kiv/langlets/Futures.h>
