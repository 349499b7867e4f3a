"""Surfel records, the surfel model classes and the surfel scene in Python."""
import math

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import drjit.scalar
import numpy as np
import pytest

import mivo
from surfel_reference import trace_options

FAMILIES = [jit, ad]


def class_names():
    return [name for name, value in vars(mivo).items() if isinstance(value, type)]


def properties(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


def lanes(array):
    return np.array(array).tolist()


def error(fn):
    with pytest.raises(RuntimeError) as e:
        fn()
    return str(e.value)


def unit_surfels(family=jit, count=2):
    """`count` unit surfels in the plane z = 0, spaced along x."""
    c = family.Array3f(np.arange(count, dtype=np.float32) * 4, np.zeros(count), np.zeros(count))
    u = family.Array3f(np.ones(count), np.zeros(count), np.zeros(count))
    v = family.Array3f(np.zeros(count), np.ones(count), np.zeros(count))
    return c, u, v


# --- Records ---------------------------------------------------------------------


def test_registration_order():
    names = class_names()
    at = names.index("RayFlags")
    assert names[at:at + 6] == ["RayFlags", "SurfelPrimitiveMode", "SurfelColorModel",
                                "SurfelRenderMode", "SurfelTraceOptions", "SurfelRenderOptions"]
    at = names.index("IntersectionAD")
    assert names[at + 1:at + 7] == ["SurfelIntersection", "SurfelIntersectionAD",
                                    "SurfelComposite", "SurfelCompositeAD", "SurfelRender",
                                    "SurfelRenderAD"]
    # The "surfel" section runs between "core types" and "mesh".
    at = names.index("SurfelGeometry")
    assert names[at:at + 5] == ["SurfelGeometry", "SurfelAppearance", "SurfelCloud",
                                "SurfelScene", "Mesh"]


def test_trace_options_defaults():
    o = mivo.SurfelTraceOptions()
    assert properties(mivo.SurfelTraceOptions) == [
        "alpha_min", "cutoff", "alpha_cap", "proxy_epsilon", "max_candidate_hits",
        "primitive_mode", "face_forward", "single_launch", "collect_candidate_stats",
        "opacity_aware_proxy_bounds", "continue_after_full_buffer", "transmittance_min",
        "max_trace_segments"]
    assert o.alpha_min == 0.003921568859368563
    assert o.cutoff == math.inf
    assert o.alpha_cap == 0.9900000095367432
    assert o.proxy_epsilon == np.float32(0.001)
    assert o.transmittance_min == 0.029999999329447746
    assert (o.max_candidate_hits, o.max_trace_segments) == (8, 4)
    assert o.primitive_mode == mivo.SurfelPrimitiveMode.Icosahedron20
    assert (o.face_forward, o.single_launch) == (True, True)
    assert not (o.collect_candidate_stats or o.opacity_aware_proxy_bounds
                or o.continue_after_full_buffer)


@pytest.mark.parametrize("field, value", [
    ("face_forward", 1), ("single_launch", 0), ("max_candidate_hits", 2.5),
    ("max_trace_segments", 2 ** 31), ("primitive_mode", 3), ("alpha_min", "x")])
def test_trace_options_refuse_values_of_the_wrong_kind(field, value):
    o = mivo.SurfelTraceOptions()
    before = getattr(o, field)
    with pytest.raises(TypeError):
        setattr(o, field, value)
    assert getattr(o, field) == before


def test_trace_options_accept_enum_values_by_number():
    o = mivo.SurfelTraceOptions()
    o.primitive_mode = 2
    assert o.primitive_mode == mivo.SurfelPrimitiveMode.SingleTriangle


def render_members(o):
    return [list(v) if isinstance(v, drjit.scalar.Array3f) else v
            for v in (getattr(o, name) for name in properties(mivo.SurfelRenderOptions))]


def test_render_options_defaults_and_factories():
    assert properties(mivo.SurfelRenderOptions) == [
        "mode", "color_model", "normal", "sh_degree", "channel_count", "channel_chunk",
        "background_rgb"]
    default = mivo.SurfelRenderOptions()
    assert render_members(default) == render_members(mivo.SurfelRenderOptions.rgb())
    assert (default.mode, default.color_model) == (mivo.SurfelRenderMode.RGB,
                                                   mivo.SurfelColorModel.ConstantRGB)
    assert (default.normal, default.sh_degree, default.channel_count,
            default.channel_chunk) == (False, 0, 3, 0)
    assert mivo.SurfelRenderOptions.rgb(2).color_model == mivo.SurfelColorModel.SH
    negative = mivo.SurfelRenderOptions.rgb(sh_degree=-1)
    assert (negative.color_model, negative.sh_degree) == (mivo.SurfelColorModel.ConstantRGB, -1)
    lit = mivo.SurfelRenderOptions.rgb(1, [0.2, 0.4, 0.6], True)
    assert lit.normal is True
    assert list(lit.background_rgb) == [np.float32(0.2), np.float32(0.4), np.float32(0.6)]
    for count in (0, -5):
        f = mivo.SurfelRenderOptions.feature(count)
        assert (f.mode, f.color_model, f.channel_count, f.normal) == (
            mivo.SurfelRenderMode.Feature, mivo.SurfelColorModel.FeatureChannels, count, False)
    with pytest.raises(TypeError):
        mivo.SurfelRenderOptions.rgb(normal=1)
    with pytest.raises(TypeError):
        mivo.SurfelRenderOptions.rgb(background_rgb="red")


def test_render_options_background_is_a_copied_scalar_array():
    o = mivo.SurfelRenderOptions()
    value = o.background_rgb
    assert type(value) is drjit.scalar.Array3f
    value[0] = 5
    assert list(o.background_rgb) == [0, 0, 0]
    o.background_rgb = (1, 2, 3)
    assert list(o.background_rgb) == [1, 2, 3]
    o.background_rgb = drjit.scalar.Array3f(4, 5, 6)
    assert list(o.background_rgb) == [4, 5, 6]
    with pytest.raises(TypeError):
        o.background_rgb = "abc"
    assert list(o.background_rgb) == [4, 5, 6]
    o.mode = 4
    assert o.mode == mivo.SurfelRenderMode.Feature
    with pytest.raises(TypeError):
        o.mode = 7


RESULTS = [
    ("SurfelIntersection", ["t", "p", "n", "local_uv", "gaussian_weight", "opacity", "alpha",
                            "value", "surfel_id", "triangle_id"]),
    ("SurfelComposite", ["intensity", "alpha", "transmittance", "depth", "candidate_count",
                         "candidate_buffer_full"]),
    ("SurfelRender", ["channels", "rgb", "normal", "alpha", "transmittance", "depth",
                      "candidate_count", "candidate_buffer_full", "channel_count"]),
]


@pytest.mark.parametrize("name, fields", RESULTS)
@pytest.mark.parametrize("suffix", ["", "AD"])
def test_result_records_are_read_only_and_have_no_constructor(name, fields, suffix):
    cls = getattr(mivo, name + suffix)
    assert properties(cls) == fields
    assert all(getattr(cls, f).fset is None for f in fields)
    assert callable(cls.is_valid)
    with pytest.raises(TypeError, match="no constructor defined!"):
        cls()


# --- Model classes ------------------------------------------------------------------


def test_default_model_objects_are_empty():
    a = mivo.SurfelAppearance()
    assert (a.color_model, a.channel_count, a.sh_degree, a.surfel_count) == (
        mivo.SurfelColorModel.FeatureChannels, 0, 0, 0)
    assert dr.width(a.opacity) == 0 and dr.width(a.values) == 0
    for cls, arrays in ((mivo.SurfelGeometry, ["center", "tangent_u", "tangent_v"]),
                        (mivo.SurfelCloud, ["center", "tangent_u", "tangent_v", "opacity",
                                            "value"])):
        obj = cls()
        assert obj.surfel_count == 0
        assert all(dr.width(getattr(obj, name)) == 0 for name in arrays)
    assert properties(mivo.SurfelGeometry) == ["surfel_count", "center", "tangent_u",
                                               "tangent_v"]
    assert properties(mivo.SurfelAppearance) == ["surfel_count", "channel_count", "sh_degree",
                                                 "color_model", "opacity", "values"]
    assert properties(mivo.SurfelCloud) == ["surfel_count", "center", "tangent_u", "tangent_v",
                                            "opacity", "value"]


@pytest.mark.parametrize("family", FAMILIES)
def test_model_objects_hold_differentiable_arrays(family):
    c, u, v = unit_surfels(family)
    g = mivo.SurfelGeometry(c, u, v)
    assert type(g.center) is ad.Array3f and g.surfel_count == 2
    assert np.array(g.center).tolist() == np.array(c).tolist()
    cloud = mivo.SurfelCloud(c, u, v)
    assert lanes(cloud.opacity) == [1, 1] and lanes(cloud.value) == [1, 1]
    assert type(cloud.opacity) is ad.Float
    # Arrays read from a property share the member's variable and outlive it.
    first, second = g.tangent_u, g.tangent_u
    assert first is not second and first.x.index == second.x.index
    del g
    assert np.array(first).tolist() == np.array(u).tolist()


def test_differentiable_inputs_are_shared_by_reference():
    c, u, v = unit_surfels(ad)
    opacity, rgb = ad.Float(0.5, 0.25), ad.Array3f([1, 4], [2, 5], [3, 6])
    dr.enable_grad(c, opacity, rgb)
    g = mivo.SurfelGeometry(c, u, v)
    a = mivo.SurfelAppearance.rgb(opacity, rgb)
    assert lanes(a.values) == [1, 2, 3, 4, 5, 6]
    assert (a.channel_count, a.sh_degree, a.color_model) == (3, 0,
                                                             mivo.SurfelColorModel.ConstantRGB)
    weights = ad.Float(np.arange(1, 7, dtype=np.float32))
    dr.backward(dr.sum(a.values * weights) + dr.sum(g.center.x * 2) + dr.sum(a.opacity))
    assert np.array(rgb.grad).tolist() == [[1, 4], [2, 5], [3, 6]]
    assert lanes(c.grad.x) == [2, 2]
    assert lanes(opacity.grad) == [1, 1]


@pytest.mark.parametrize("family", FAMILIES)
def test_appearance_factories(family):
    opacity = family.Float(1, 1)
    values = family.Float(np.arange(8, dtype=np.float32))
    a, b = (mivo.SurfelAppearance.features(opacity, values, 4),
            mivo.SurfelAppearance(opacity, values, mivo.SurfelColorModel.FeatureChannels, 4))
    assert [getattr(a, p) for p in ("color_model", "channel_count", "sh_degree",
                                      "surfel_count")] == \
           [getattr(b, p) for p in ("color_model", "channel_count", "sh_degree", "surfel_count")]
    assert lanes(a.values) == lanes(b.values)
    sh = mivo.SurfelAppearance.sh(opacity, family.Float(np.zeros(96, np.float32)), 3)
    assert (sh.channel_count, sh.sh_degree, sh.color_model) == (3, 3, mivo.SurfelColorModel.SH)
    five = mivo.SurfelAppearance(opacity, family.Float(np.zeros(10, np.float32)),
                                 mivo.SurfelColorModel.ConstantRGB, 5)
    assert five.channel_count == 5


def empty(family=jit):
    return family.Float()


MODEL_ERRORS = [
    (lambda: mivo.SurfelGeometry(jit.Array3f(), jit.Array3f(), jit.Array3f()),
     "SurfelGeometry(): center must contain at least one surfel."),
    (lambda: mivo.SurfelGeometry(jit.Array3f(0, 0, 0), jit.Array3f([1, 1], 0, 0),
                                 jit.Array3f([1, 1], 0, 0)),
     "SurfelGeometry(): tangent_u must have the same lane count as center."),
    (lambda: mivo.SurfelGeometry(jit.Array3f(0, 0, 0), jit.Array3f(1, 0, 0),
                                 jit.Array3f([1, 1], 0, 0)),
     "SurfelGeometry(): tangent_v must have the same lane count as center."),
    # Every component is checked, not only x.
    (lambda: mivo.SurfelGeometry(jit.Array3f([0, 1], [0, 1], 0), jit.Array3f([1, 1], 0, 0),
                                 jit.Array3f([0, 0], 1, 0)),
     "SurfelGeometry(): center must have the same lane count in x, y and z."),
    (lambda: mivo.SurfelGeometry(jit.Array3f([0, 1], [0, 1], [0, 1]),
                                 jit.Array3f([1, 1], [0, 0], 0),
                                 jit.Array3f([0, 0], [1, 1], [0, 0])),
     "SurfelGeometry(): tangent_u must have the same lane count as center."),
    (lambda: mivo.SurfelGeometry(ad.Array3f([0, 1], [0, 1], [0, 1]),
                                 ad.Array3f([1, 1], [0, 0], [0, 0]),
                                 ad.Array3f([0, 0], [1], [0, 0])),
     "SurfelGeometry(): tangent_v must have the same lane count as center."),
    (lambda: mivo.SurfelCloud(jit.Array3f(), jit.Array3f(), jit.Array3f()),
     "SurfelCloud(): center must contain at least one surfel."),
    (lambda: mivo.SurfelCloud(jit.Array3f([0, 1], [0, 1], [0, 2, 3]), *unit_surfels()[1:]),
     "SurfelCloud(): center must have the same lane count in x, y and z."),
    (lambda: mivo.SurfelCloud(jit.Array3f(0, 0, 0), *unit_surfels()[1:]),
     "SurfelCloud(): tangent_u must have the same lane count as center."),
    (lambda: mivo.SurfelCloud(*unit_surfels()[:2], jit.Array3f(0, 1, 0)),
     "SurfelCloud(): tangent_v must have the same lane count as center."),
    (lambda: mivo.SurfelCloud(*unit_surfels(), jit.Float(1, 1, 1)),
     "SurfelCloud(): opacity must have the same lane count as center."),
    (lambda: mivo.SurfelCloud(*unit_surfels(), jit.Float(1, 1), jit.Float(1, 1, 1)),
     "SurfelCloud(): value must have the same lane count as center."),
    (lambda: mivo.SurfelAppearance(empty(), empty(), mivo.SurfelColorModel.SH, 0, 1),
     "SurfelAppearance(): channel_count must be positive."),
    (lambda: mivo.SurfelAppearance(empty(), empty(), mivo.SurfelColorModel.ConstantRGB, 3),
     "SurfelAppearance(): opacity must contain at least one surfel."),
    (lambda: mivo.SurfelAppearance.sh(jit.Float(1), jit.Float(np.zeros(75, np.float32)), 4),
     "SurfelAppearance::sh(): sh_degree must be in [0, 3]."),
    (lambda: mivo.SurfelAppearance(jit.Float(1), jit.Float(1, 1, 1), mivo.SurfelColorModel.SH,
                                   3, -1),
     "SurfelAppearance::sh(): sh_degree must be in [0, 3]."),
    (lambda: mivo.SurfelAppearance.sh(jit.Float(1), jit.Float(np.zeros(47, np.float32)), 3),
     "SurfelAppearance(): values must have surfel_count * values_per_surfel lanes."),
    (lambda: mivo.SurfelAppearance.features(ad.Float(1, 1), ad.Float(1, 1, 1), 2),
     "SurfelAppearance(): values must have surfel_count * values_per_surfel lanes."),
]


@pytest.mark.parametrize("make, message", MODEL_ERRORS)
def test_model_errors(make, message):
    assert error(make) == message


# --- Scene ----------------------------------------------------------------------------


def cloud(count=2, family=jit):
    return mivo.SurfelCloud(*unit_surfels(family, count))


def test_scene_construction_errors():
    with pytest.raises(TypeError):
        mivo.SurfelScene()
    assert error(lambda: mivo.SurfelScene(mivo.SurfelCloud())) == \
        "SurfelGeometry(): center must contain at least one surfel."
    assert error(lambda: mivo.SurfelScene(mivo.SurfelGeometry())) == \
        "SurfelAppearance(): opacity must contain at least one surfel."


NAN = float("nan")
OPTION_ERRORS = [
    ({"alpha_min": 0.0}, "alpha_min must be in (0, 1)."),
    ({"alpha_min": 1.0, "cutoff": -1.0}, "alpha_min must be in (0, 1)."),
    ({"alpha_min": NAN}, "alpha_min must be in (0, 1)."),
    ({"alpha_min": 0.5, "cutoff": -1.0}, "cutoff must be positive."),
    ({"cutoff": NAN}, "cutoff must be positive."),
    ({"alpha_cap": 0.0}, "alpha_cap must be in (0, 1]."),
    ({"alpha_cap": 1.5}, "alpha_cap must be in (0, 1]."),
    ({"proxy_epsilon": 0.0}, "proxy_epsilon must be positive."),
    ({"proxy_epsilon": NAN}, "proxy_epsilon must be positive."),
    ({"max_candidate_hits": 0}, "max_candidate_hits must be positive."),
    ({"transmittance_min": 1.0}, "transmittance_min must be in [0, 1)."),
    ({"transmittance_min": -0.1}, "transmittance_min must be in [0, 1)."),
    ({"max_trace_segments": 0}, "max_trace_segments must be positive."),
]


@pytest.mark.parametrize("fields, message", OPTION_ERRORS)
@pytest.mark.parametrize("source", ["cloud", "geometry"])
def test_options_check(fields, message, source):
    first = cloud() if source == "cloud" else mivo.SurfelGeometry(*unit_surfels())
    assert (error(lambda: mivo.SurfelScene(first, trace_options(**fields)))
            == "SurfelScene(): " + message)


def test_options_at_the_edges_of_their_ranges_pass():
    scene = mivo.SurfelScene(cloud(),
                             trace_options(alpha_cap=1.0, transmittance_min=0.0, cutoff=2.0))
    scene.build()
    assert scene.is_ready()


@pytest.mark.parametrize("mode, per_surfel", [
    (mivo.SurfelPrimitiveMode.Icosahedron20, 20), (mivo.SurfelPrimitiveMode.QuadTriangles, 2),
    (mivo.SurfelPrimitiveMode.SingleTriangle, 1)])
def test_build_makes_the_proxies_of_the_mode(mode, per_surfel):
    scene = mivo.SurfelScene(cloud(3), trace_options(primitive_mode=mode))
    assert (scene.is_ready(), scene.build_count, scene.triangle_count, scene.surfel_count) == \
        (False, 0, 0, 3)
    scene.build()
    assert (scene.is_ready(), scene.build_count, scene.triangle_count) == \
        (True, 1, 3 * per_surfel)
    scene.build()
    assert scene.build_count == 2


@pytest.mark.parametrize("family", FAMILIES)
def test_updates_and_their_refusals(family):
    geometry = mivo.SurfelGeometry(*unit_surfels(family))
    scene = mivo.SurfelScene(geometry)
    del geometry  # the scene holds its own copy
    appearance = mivo.SurfelAppearance.rgb(family.Float(0.5, 0.5),
                                           family.Array3f([1, 0], [0, 1], [0, 0]))
    scene.update_appearance(appearance)  # allowed before the first build
    moved = mivo.SurfelGeometry(*(x + 1 for x in unit_surfels(family)))
    assert error(lambda: scene.update_geometry(moved)) == \
        "SurfelScene::update_geometry(): scene is not built."
    scene.build()
    scene.update_geometry(moved)
    assert (scene.build_count, scene.is_ready()) == (2, True)
    scene.update_appearance(appearance)
    assert (scene.build_count, scene.triangle_count) == (2, 40)

    three = unit_surfels(family, 3)
    assert error(lambda: scene.update_geometry(mivo.SurfelGeometry(*three))) == \
        "SurfelScene::update_geometry(): geometry surfel count must match the built scene."
    assert error(lambda: scene.update_appearance(
        mivo.SurfelAppearance.features(family.Float(1, 1, 1), family.Float(1, 1, 1), 1))) == \
        "SurfelScene::update_appearance(): appearance surfel count must match geometry."
    assert (scene.build_count, scene.is_ready(), scene.surfel_count) == (2, True, 2)


def test_opacity_aware_scene_rebuilds_on_rising_opacity():
    scene = mivo.SurfelScene(cloud(), trace_options(opacity_aware_proxy_bounds=True))
    scene.build()
    scene.update_appearance(mivo.SurfelAppearance.features(jit.Float(0.01, 0.9),
                                                           jit.Float(1, 1), 1))
    assert (scene.build_count, scene.is_ready(), scene.triangle_count) == (1, True, 40)
