// Making probes, inside a slave: the probe itself is made by the animation
// master (handleMakeProbe), so that IDs are unique and without gaps however
// many slaves make probes at once.
#include "Services_Offered_by_Kiv/Measurement_and_Stats/probes__int.h"

extern "C" {

KIV_API IntervalProbe *create_generic_probe(const char *nameStr, SlaveVP *animSlv) {
    KivServiceReq req{};
    req.reqType = make_probe;
    req.requestingSlv = animSlv;
    req.nameStr = nameStr;
    Kiv_WL__send_service_request(&req, animSlv);
    return static_cast<IntervalProbe *>(animSlv->dataRetFromReq);
}

KIV_API int32 Kiv_impl__create_single_interval_probe(const char *nameStr, SlaveVP *animSlv) {
    return create_generic_probe(nameStr, animSlv)->probeID;
}

KIV_API int32 Kiv_impl__create_histogram_probe(int32 numBins, float64 startValue,
                                               float64 binWidth, const char *nameStr,
                                               SlaveVP *animSlv) {
    int32 probeID = create_generic_probe(nameStr, animSlv)->probeID;
    attachHistToProbe(probeID, makeDblHistogram(numBins, startValue, binWidth));
    return probeID;
}

KIV_API int32 Kiv_impl__record_time_point_into_new_probe(const char *nameStr, SlaveVP *animSlv) {
    int32 probeID = create_generic_probe(nameStr, animSlv)->probeID;
    markProbeAsTimePoint(probeID, timeOfDay());
    return probeID;
}

} // extern "C"
