"""Records of the reflection traces, the routing of Scene.trace_reflections and its refusals."""
import gc

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import i3, make_ray, v3
from reflection_util import parallel_planes_case, quad

SYMBOLIC = pytest.mark.parametrize("symbolic", [True, False], ids=["bounces", "native"])


def test_trace_options():
    o = mivo.ReflectionTraceOptions()
    assert (o.deduplicate, dr.width(o.canonical_prim_table), o.image_source_tolerance,
            o.export_mode, o.return_trailing) == (False, 0, 9.999999747378752e-06, 0, True)
    assert type(o.canonical_prim_table) is jit.Int
    o.canonical_prim_table = [3, -1, 2]
    o.export_mode = 7  # tested by the native trace, not here
    o.image_source_tolerance = 0.1
    assert np.array(o.canonical_prim_table).tolist() == [3, -1, 2]
    assert (o.export_mode, o.image_source_tolerance) == (7, np.float32(0.1))
    for name, value in (("deduplicate", 1), ("return_trailing", 0), ("export_mode", 2.5),
                        ("export_mode", 2**31)):
        with pytest.raises(TypeError):
            setattr(o, name, value)


@pytest.mark.parametrize("name", ["ReflectionChain", "ReflectionChainAD", "ReflectionBounce",
                                  "ReflectionBounceAD", "ReflectionTrace", "ReflectionTraceAD"])
def test_results_have_no_constructor(name):
    with pytest.raises(TypeError, match=f"{name}: no constructor defined!"):
        getattr(mivo, name)()


def test_routing_and_flavours(module):
    c = parallel_planes_case(2.0)
    ray = make_ray([[0.2, 0.1, 0.5]], [[0.4, 0.3, -1.0]], module=module)
    suffix = "" if module is jit else "AD"
    options = mivo.ReflectionTraceOptions()
    calls = [lambda **k: c.scene.trace_reflections(ray, 2, **k),
             lambda **k: c.scene.trace_reflections(ray, 2, options, **k),
             lambda **k: c.scene.trace_reflections(ray, 2, image_source_tolerance=1e-3, **k)]
    for call in calls:
        trace, chain = call(), call(symbolic=False)
        assert type(trace).__name__ == "ReflectionTrace" + suffix
        assert type(chain).__name__ == "ReflectionChain" + suffix
        for record in (trace, chain, trace.bounces[0]):
            assert type(record.prim_ids if hasattr(record, "prim_ids") else
                        record.bounce_count) is module.Int
        assert type(chain.t) is module.Float and type(chain.hit_points) is module.Array3f
        assert type(trace.dedup_keep_mask) is module.Bool
        assert type(trace.is_valid()) is module.Bool and type(chain.is_valid()) is module.Bool
    with pytest.raises(TypeError):
        c.scene.trace_reflections(ray, 2, symbolic=1)


def test_trace_record_bounces(module):
    c = parallel_planes_case(2.0)
    ray = make_ray([[0.2, 0.1, 0.5], [0, 0, 1]], [[0.4, 0.3, -1.0], [0, 0, 0]], module=module)
    trace = c.scene.trace_reflections(ray, 3)
    assert (trace.max_bounces, trace.ray_count, trace.deduplicate_requested,
            trace.deduplicate_applied) == (3, 2, False, False)
    np.testing.assert_array_equal(np.array(trace.is_valid()), [True, False])
    np.testing.assert_array_equal(np.array(trace.dedup_keep_mask), [True, False])
    bounces = trace.bounces
    assert len(bounces) == 3 and trace.bounces[0] is bounces[0]
    assert trace.bounce(1) is not trace.bounce(1)
    np.testing.assert_array_equal(np.array(trace.bounce(2).prim_ids),
                                  np.array(bounces[2].prim_ids))
    np.testing.assert_array_equal(np.array(bounces[1].is_valid()), [True, False])
    name = type(trace).__name__
    for index in (3, -1):
        with pytest.raises(IndexError, match=rf"^{name}\.bounce\(\): index out of range\.$"):
            trace.bounce(index)
    chain = c.scene.trace_reflections(ray, 3, symbolic=False)
    assert dr.width(chain.is_valid()) == 6
    # An item outlives every other reference to its trace.
    item = bounces[2]
    del trace, bounces
    gc.collect()
    assert np.array(item.global_prim_ids).tolist() == [np.array(chain.global_prim_ids)[2], -1]


@SYMBOLIC
def test_refusals(module, symbolic):
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(quad(0.0)[0]), i3(quad(0.0)[1])), dynamic=True)
    ray = make_ray([[0, 0, 1]] * 3, [[0, 0, -1]] * 3, module=module)

    def message(*args, **kwargs):
        with pytest.raises(RuntimeError) as e:
            scene.trace_reflections(*args, symbolic=symbolic, **kwargs)
        return str(e.value)

    prefix = "Scene::trace_reflections(): "
    assert message(ray, 1) == prefix + "scene is not built."
    scene.build()
    scene.update_mesh_vertices(0, v3(quad(0.5)[0], ad))
    assert message(ray, 1) == prefix + "scene has pending updates. Call Scene::sync() first."
    scene.sync()
    assert message(ray, 0) == prefix + "max_bounces must be positive."
    options = mivo.ReflectionTraceOptions()
    if symbolic:
        options.export_mode = 3  # not tested by the bounce sequence
        assert scene.trace_reflections(ray, 1, options).ray_count == 3
        options.deduplicate = True
        assert message(ray, 1, options) == \
            prefix + "deduplicate=true is not implemented with symbolic=true yet."
    else:
        for mode in (3, -1):
            options.export_mode = mode
            assert message(ray, 1, options) == prefix + "invalid reflection export mode."
        options.export_mode, options.deduplicate = 1, True
        assert message(ray, 1, options) == prefix + "deduplicate requires full export mode."
    # Fields of one entry stand for every ray; other widths are refused.
    single = make_ray([[0, 0, 1]] * 3, [[0, 0, -1]], module=module)
    assert np.array(scene.trace_reflections(single, 1, symbolic=symbolic).bounce_count).tolist() \
        == [1, 1, 1]
    wide = make_ray([[0, 0, 1]] * 3, [[0, 0, -1]] * 2, module=module)
    assert message(wide, 1) == prefix + \
        "ray direction, tmax and active must have one entry per ray origin (or one)."
    assert message(ray, 1, active=module.Bool([True, False])) == prefix + \
        "ray direction, tmax and active must have one entry per ray origin (or one)."
    if not symbolic:
        assert message(ray, 2**30) == \
            prefix + "ray count * max_bounces exceeds the 32-bit slot range."


def test_native_trace_counts_one_launch():
    c = parallel_planes_case(2.0)
    ray = make_ray([[0.2, 0.1, 0.5]] * 5, [[0.4, 0.3, -1.0]] * 5)
    mivo.native_launch_audit_clear()
    c.scene.trace_reflections(ray, 3, symbolic=False)
    audit = mivo.native_launch_audit()
    assert audit["trace_reflections"]["optix_launch"] == 1
    assert audit["trace_reflections"]["cub_sort"] == 0 and audit["unknown"]["optix_launch"] == 0
