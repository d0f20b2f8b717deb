// A statistics object whose protected fields are open to checks, with all of them at once.
#pragma once

#include <iterator>
#include <vector>

#include "KOVRINnet_socketbase_c.h"

class StatisticsProbe : public KOVRINnet_socketbase_c {
public:
    using KOVRINnet_socketbase_c::avgDelay;
    using KOVRINnet_socketbase_c::bandwidthBuffer;
    using KOVRINnet_socketbase_c::currentTime;
    using KOVRINnet_socketbase_c::initialReadTime;
    using KOVRINnet_socketbase_c::initialSentTime;
    using KOVRINnet_socketbase_c::latCount;
    using KOVRINnet_socketbase_c::latencyBuffer;
    using KOVRINnet_socketbase_c::previousReadTime;
    using KOVRINnet_socketbase_c::previousSentTime;
    using KOVRINnet_socketbase_c::prevLocalTime;
    using KOVRINnet_socketbase_c::prevTotalDataRead;
    using KOVRINnet_socketbase_c::prevTotalDataSent;
    using KOVRINnet_socketbase_c::readCount;
    using KOVRINnet_socketbase_c::sentCount;
    using KOVRINnet_socketbase_c::STbandwidthSum;
    using KOVRINnet_socketbase_c::STlatencySum;
    using KOVRINnet_socketbase_c::tempBWCounter;
    using KOVRINnet_socketbase_c::tempLatCounter;
    using KOVRINnet_socketbase_c::totalDataRead;
    using KOVRINnet_socketbase_c::totalDataSent;
    using KOVRINnet_socketbase_c::totalDelay;

    // Every field, in declaration order (counts as doubles; checks keep them small).
    std::vector<double> snapshot() const {
        // clang-format off
        std::vector<double> all = {instLat, latTotal, minLat, maxLat, avgLat,
            double(latCount), double(sentCount), double(readCount), instDelay, totalDelay,
            minDelay, maxDelay, avgDelay, prevLocalTime, currentTime, previousSentTime,
            previousReadTime, initialSentTime, initialReadTime, double(prevTotalDataRead),
            double(prevTotalDataSent), double(totalDataRead), double(totalDataSent),
            instReadBandwidth, instSendBandwidth, avgReadBandwidth, avgSendBandwidth,
            STALatency, STABandwidth, jitter, burstiness};
        // clang-format on
        all.insert(all.end(), std::begin(latencyBuffer), std::end(latencyBuffer));
        all.insert(all.end(), std::begin(bandwidthBuffer), std::end(bandwidthBuffer));
        all.insert(all.end(),
                   {STlatencySum, STbandwidthSum, double(tempLatCounter), double(tempBWCounter)});
        return all;
    }
};
