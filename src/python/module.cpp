// Module entry: initialisation, the module functions and the audit export.
#include "python/bindings.h"

#include "launch/optix_api.h"

#include <mivo/audit.h>
#include <mivo/backend.h>
#include <mivo/reflection.h>

#include <nanobind/stl/string.h>

#include <string>

namespace mivo::python {

namespace {

// Built during static initialisation from kBackendName. Both checked_device_count and set_device
// raise it.
const std::string kNoDeviceMessage =
    std::string("No Dr.Jit-compatible ") + kBackendName + " devices are available.";

/// The host is the one device of this build; it exists when Dr.Jit's backend does.
int backend_device_count() { return jit_has_backend(kBackend) ? 1 : 0; }

// Raises instead of returning 0, so device_count() and current_device() fail with this message
// when the backend is missing.
int checked_device_count() {
    int n = backend_device_count();
    if (n < 1)
        throw std::runtime_error(kNoDeviceMessage);
    return n;
}

// The count is at most 1, so only index 0 passes. For example, device 1 with n = 1 raises "device
// index 1 is out of range for 1 ...". The function always returns 0.
int set_device(int device, bool initialize_optix) {
    int n = checked_device_count();
    if (device < 0 || device >= n)
        throw std::runtime_error("set_device(): device index " + std::to_string(device) +
                                 " is out of range for " + std::to_string(n) +
                                 " Dr.Jit-compatible " + kBackendName + " device(s).");
    // Synchronises the calling thread before the optional Embree initialisation, as the docstring
    // of set_device states.
    jit_sync_thread();
    if (initialize_optix)
        init_optix_api();
    return 0;
}

nb::dict launch_audit_group_to_dict(const NativeLaunchAuditGroup &group) {
    nb::list kernels;
    for (const NativeKernelLaunchStat &k : group.kernels) {
        nb::dict entry;
        entry["label"] = nb::str(k.label.data(), k.label.size());
        entry["launches"] = k.launches;
        entry["total_threads"] = k.total_threads;
        entry["max_threads"] = k.max_threads;
        entry["total_items"] = k.total_items;
        entry["max_items"] = k.max_items;
        kernels.append(entry);
    }
    nb::dict result;
// Each name in the two field lists becomes a dict key with the same spelling, so a field added to
// those lists is exported without any change here. The #undef keeps the helper macro local to this
// function.
#define MIVO_EXPORT_FIELD(name) result[#name] = group.name;
    MIVO_AUDIT_COUNTERS(MIVO_EXPORT_FIELD)
    MIVO_AUDIT_TIMES(MIVO_EXPORT_FIELD)
#undef MIVO_EXPORT_FIELD
    result["kernels"] = kernels;
    return result;
}

// Takes one snapshot, so every stage's dict comes from the same moment. Each stage is keyed by its
// entry in kNativeLaunchStageNames, indexed by stage number.
nb::dict audit_snapshot_to_dict() {
    NativeLaunchAuditSnapshot snapshot = native_launch_audit_snapshot();
    nb::dict result;
    for (int stage = 0; stage < kNativeLaunchStageCount; ++stage)
        result[kNativeLaunchStageNames[(size_t) stage]] =
            launch_audit_group_to_dict(snapshot.groups[(size_t) stage]);
    return result;
}

/// Runs one section; a failure becomes "<label>: <message>".
template <typename Fn> void run_section(const char *label, Fn &&fn, nb::module_ &m) {
    // A std::exception from the section becomes a RuntimeError such as "mesh: <message>". The
    // original exception type is lost, but the message names the section that failed.
    try {
        fn(m);
    } catch (const std::exception &e) {
        throw nb::builtin_exception(nb::exception_type::runtime_error,
                                    (std::string(label) + ": " + e.what()).c_str());
    }
}

} // namespace

// drjit and both array modules are imported, and the array families registered, before any section
// binds signatures that name those array types.
void init_module(nb::module_ &m) {
    nb::module_::import_("drjit");
    nb::module_::import_(kDetachedModule);
    nb::module_::import_(kDiffModule);
    register_drjit_arrays();

    const std::string backend = kBackendName;
    m.attr("__doc__") = "Differentiable geometry queries built on Dr.Jit and Embree, running on "
                        "the CPU through Dr.Jit's " +
                        backend + " backend.";
    m.attr("__name__") = "mivo";

    m.def("device_count", &checked_device_count,
          ("Return the number of Dr.Jit-compatible " + backend + " devices visible to Mivo.")
              .c_str());
    m.def("current_device", [] { checked_device_count(); return 0; },
          ("Return the current thread's active Dr.Jit " + backend + " device index.").c_str());
    m.attr("REFLECTION_EXPORT_FULL") = (int) kReflectionExportFull;
    m.attr("REFLECTION_EXPORT_MINIMAL") = (int) kReflectionExportMinimal;
    m.attr("REFLECTION_EXPORT_COUNT_ONLY") = (int) kReflectionExportCountOnly;
    m.def("native_launch_audit_clear", &native_launch_audit_clear,
          "Clear grouped native launch audit counters.");
    m.def("native_launch_audit", &audit_snapshot_to_dict,
          "Return grouped native launch audit counters.");
    m.def("set_device", &set_device, nb::arg("device"), nb::arg("initialize_optix") = true,
          ("Set the current thread's active " + backend +
           " device for Mivo.\n\nThis build runs on the CPU: Dr.Jit's " + backend +
           " backend has one device, the host, with index 0. The call synchronises the calling "
           "thread. When initialize_optix=True, Mivo also initializes its ray-tracing layer on "
           "Embree, as it does itself before it creates ray-tracing objects, so the call is "
           "optional.")
              .c_str());

    // The sections run in this order. The first one that raises ends module initialisation, so the
    // later sections are not bound.
    run_section("core types", bind_core_types, m);
    run_section("surfel", bind_surfel, m);
    run_section("mesh", bind_mesh, m);
    run_section("scene", bind_scene, m);
}

} // namespace mivo::python

NB_MODULE(mivo, m) { mivo::python::init_module(m); }
