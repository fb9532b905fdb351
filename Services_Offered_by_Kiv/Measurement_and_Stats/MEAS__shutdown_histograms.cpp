// Histograms that the application hands to the runtime for the print-out at
// shutdown.  The array over TopEnv.measHists is made on first use; the
// wrapper lock lets several threads or slaves register at once.
#include "Kiv__atomics.h"
#include "Kiv__include/kivdynarray.h"
#include "Kiv__include/kivhistogram.h"
#include "Kiv__structs__int.h"

namespace {
constexpr int32 kInitialRegistrySize = 8;
}

extern "C" KIV_API void Kiv__register_histogram_for_shutdown(Histogram *hist) {
    TopEnv *env = _KivTopEnv;
    Kiv_int__get_wrapper_lock();
    if (!env->measHistsInfo)
        env->measHistsInfo = makePrivDynArrayOfSize(reinterpret_cast<void ***>(&env->measHists),
                                                    kInitialRegistrySize);
    addToDynArray(hist, env->measHistsInfo);
    kiv_unlock(env->wrapperLock);
}
