"""Module attributes, device functions, the launch audit and import failures."""
import sys

import pytest

import mivo
from geometry_util import run_python

STAGES = ["unknown", "build", "sync", "trace_reflections", "accumulate_reflections",
          "accum_dfr", "surfel_trace"]
GROUP_KEYS = [
    "cuda_kernel_launches", "cuda_kernel_total_threads", "cuda_memcpy", "cuda_memcpy_async",
    "cuda_memset_async", "cuda_stream_synchronize", "cuda_event_record",
    "cuda_stream_wait_event", "cub_reduce", "cub_sort", "cub_scan", "jit_memcpy",
    "jit_memcpy_async", "optix_accel_build", "optix_accel_compact", "optix_launch",
    "optix_launch_time_ms", "optix_launch_time_min_ms", "optix_launch_time_max_ms", "kernels",
]


def test_module_attributes_and_constants():
    assert mivo.__doc__ == ("Differentiable geometry queries built on Dr.Jit and Embree, running "
                            "on the CPU through Dr.Jit's LLVM backend.")
    assert mivo.__name__ == "mivo"
    assert (mivo.REFLECTION_EXPORT_FULL, mivo.REFLECTION_EXPORT_MINIMAL,
            mivo.REFLECTION_EXPORT_COUNT_ONLY) == (0, 1, 2)
    dfr = {"MIVO_DFR_DIRECT": 1, "MIVO_DFR_KELLER": 2, "MIVO_DFR_SUFFIX_REFL": 4,
           "MIVO_DFR_HASH": 0, "MIVO_DFR_SOBOL": 1, "MIVO_DFR_MATCHED_ISO": 0}
    for name, value in dfr.items():
        assert type(getattr(mivo, name)) is int and getattr(mivo, name) == value


def test_module_function_docstrings():
    assert mivo.device_count.__doc__.endswith(
        "Return the number of Dr.Jit-compatible LLVM devices visible to Mivo.")
    assert mivo.current_device.__doc__.endswith(
        "Return the current thread's active Dr.Jit LLVM device index.")
    assert mivo.native_launch_audit_clear.__doc__.endswith(
        "Clear grouped native launch audit counters.")
    assert mivo.native_launch_audit.__doc__.endswith("Return grouped native launch audit counters.")
    assert mivo.set_device.__doc__.endswith(
        "Set the current thread's active LLVM device for Mivo.\n\nThis build runs on the CPU: "
        "Dr.Jit's LLVM backend has one device, the host, with index 0. The call synchronises the "
        "calling thread. When initialize_optix=True, Mivo also initializes its ray-tracing layer "
        "on Embree, as it does itself before it creates ray-tracing objects, so the call is "
        "optional.")


def test_device_functions():
    assert mivo.device_count() == 1
    assert mivo.current_device() == 0
    assert mivo.set_device(0, initialize_optix=False) == 0
    assert mivo.set_device(device=0) == 0


@pytest.mark.parametrize("index", [-1, 1, 5])
def test_set_device_out_of_range(index):
    with pytest.raises(RuntimeError) as e:
        mivo.set_device(index)
    assert str(e.value) == (f"set_device(): device index {index} is out of range for 1 "
                            "Dr.Jit-compatible LLVM device(s).")


@pytest.mark.parametrize("flag", [1, 0, None, "yes"])
def test_set_device_initialize_optix_takes_only_bools(flag):
    with pytest.raises(TypeError):
        mivo.set_device(0, flag)


def test_enumerations():
    assert [(m.name, m.value) for m in mivo.RayFlags] == [
        ("None", 0), ("Geometric", 1), ("ShadingN", 2), ("UV", 4), ("All", 7)]
    assert mivo.RayFlags["None"] == mivo.RayFlags(0)
    combined = mivo.RayFlags.Geometric | mivo.RayFlags.UV
    assert type(combined) is mivo.RayFlags and combined == 5
    assert [m.name for m in mivo.SurfelPrimitiveMode] == [
        "Icosahedron20", "QuadTriangles", "SingleTriangle"]
    assert [m.name for m in mivo.SurfelColorModel] == ["ConstantRGB", "SH", "FeatureChannels"]
    assert [(m.name, m.value) for m in mivo.SurfelRenderMode] == [
        ("Alpha", 0), ("Depth", 1), ("RGB", 2), ("RGBDepth", 3), ("Feature", 4)]


def test_audit_layout_and_clear():
    mivo.native_launch_audit_clear()
    audit = mivo.native_launch_audit()
    assert list(audit) == STAGES
    for group in audit.values():
        assert list(group) == GROUP_KEYS
        assert all(type(group[k]) is int and group[k] == 0 for k in GROUP_KEYS[:16])
        assert all(type(group[k]) is float and group[k] == 0.0 for k in GROUP_KEYS[16:19])
        assert group["kernels"] == []
    other = mivo.native_launch_audit()
    other["unknown"]["optix_launch"] = 99
    assert mivo.native_launch_audit()["unknown"]["optix_launch"] == 0


def test_import_failure_of_drjit_is_chained():
    result = run_python("""
        import sys
        import drjit
        sys.modules["drjit.llvm.ad"] = None
        try:
            import mivo
        except ImportError as e:
            assert str(e) == "Encountered an error while initializing the extension.", str(e)
            assert isinstance(e.__cause__, ImportError), repr(e.__cause__)
            assert e.__context__ is e.__cause__
            print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr


def test_set_device_initializes_optix():
    # Every later OptiX object creation re-initialises, so doing it twice is fine.
    assert mivo.set_device(0, initialize_optix=True) == 0
    assert mivo.set_device(0) == 0


def test_llvm_backend_compiles_minimum_and_maximum():
    # Kernels with floating-point minimum and maximum need a recent LLVM (15
    # and 16 abort the process); run in a child so that a failure is reported.
    result = run_python("""
        import drjit as dr
        from drjit.llvm import Float
        x = Float(-1.5, 2.0, 0.25)
        print(dr.maximum(x, 0.0), dr.minimum(x, 0.0))
    """)
    assert result.stdout.strip() == "[0, 2, 0.25] [-1.5, 0, 0]", result.stderr[-2000:]
