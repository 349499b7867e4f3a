// Test-only: holds Embree to its AVX2 kernels on any CPU, as an AVX2 machine
// runs it. Loaded ahead of Embree (LD_PRELOAD for the C++ tests, or by
// sitecustomize.py beside it), its rtcNewDevice adds max_isa=avx2 to the
// configuration mivo passes and calls Embree's own.
#include <embree3/rtcore.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using NewDevice = RTCDevice (*)(const char *);

[[noreturn]] void give_up(const char *why) {
    std::fprintf(stderr, "embree_avx2: %s\n", why);
    std::abort();
}

} // namespace

extern "C" RTCDevice rtcNewDevice(const char *config) {
    // The next definition after this library's: Embree's, which it links.
    static const auto embree = reinterpret_cast<NewDevice>(dlsym(RTLD_NEXT, "rtcNewDevice"));
    if (!embree)
        give_up("Embree's rtcNewDevice was not found.");
    std::string held = config && *config ? std::string(config) + "," : std::string();
    held += "max_isa=avx2";
    RTCDevice device = embree(held.c_str());
    // Embree's 16-wide kernels need AVX-512: still offered, they would mean
    // that the configuration did not take.
    if (device && rtcGetDeviceProperty(device, RTC_DEVICE_PROPERTY_NATIVE_RAY16_SUPPORTED))
        give_up("Embree still selects its AVX-512 kernels under max_isa=avx2.");
    return device;
}
