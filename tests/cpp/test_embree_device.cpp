// The Embree device: a configuration Embree cannot make a device of is an
// error that names Embree's error code, not a null device.
#include "platform/optix_cpu.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace mivo::optix_cpu;

namespace {

TEST(EmbreeDevice, AConfigurationEmbreeCannotReadIsAnError) {
    try {
        new_embree_device("threads=many");
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Embree could not create its device (configuration "
                               "\"threads=many\"): RTC_ERROR_UNKNOWN (an unknown error, such "
                               "as a configuration it cannot read).");
    }
    // The failure leaves Embree able to make devices.
    RTCDevice device = new_embree_device("threads=1");
    EXPECT_EQ(rtcGetDeviceError(device), RTC_ERROR_NONE);
    rtcReleaseDevice(device);
}

} // namespace
