"""Surfel compositing and rendering: the native composite against the reference compositor and
a numpy front-to-back compositor, renders of colour, depth and normals, gradients against
central finite differences or float64, errors, and results read after the scene changed."""
import gc
import json
import os
import re
import threading

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
import surfel_reference as ref
from geometry_util import central_difference_in, np3, run_python, set_fields, start_python

FAMILIES = [jit, ad]


def build(cloud, appearance=None, family=jit, **fields):
    scene = mivo.SurfelScene(cloud.cloud(family), ref.trace_options(**fields))
    if appearance is not None:
        scene.update_appearance(appearance)
    scene.build()
    return scene


def assert_composite(result, expected, rows, rtol=1e-4, atol=1e-5,
                     fields=("intensity", "alpha", "transmittance", "depth")):
    for field in fields:
        got = np.array(getattr(result, field))[rows]
        assert np.allclose(got, expected[field][rows], rtol=rtol, atol=atol), field


@pytest.fixture(scope="module")
def overlapping():
    """A random cloud, rays through it, and their analytic hits: many rays cross more
    surfels than the candidate buffer of 3 holds."""
    rng = np.random.default_rng(11)
    cloud = ref.random_cloud(rng, 24, scale=(0.1, 0.3))
    o, d = ref.random_rays(rng, 256, spread=1.3)
    hits = ref.Hits(o, d, np.inf, cloud)
    counts = hits.valid.sum(axis=1)
    assert np.sum(counts > 3) > 50 and np.sum(counts == 0) > 5
    return cloud, o, d, hits, ~hits.ambiguous


@pytest.mark.parametrize("continued", [False, True])
def test_native_compositing_matches_the_reference_compositor(overlapping, continued):
    cloud, o, d, hits, keep = overlapping
    scene = build(cloud, max_candidate_hits=3, transmittance_min=0.0, collect_candidate_stats=True,
                  continue_after_full_buffer=continued, max_trace_segments=32)
    native = scene.composite_alpha(ref.rays(o, d))
    reference = scene.composite_alpha_reference(ref.rays(o, d))
    complete = ref.composite(hits)
    assert_composite(reference, complete, keep)
    counts = hits.valid.sum(axis=1)
    if continued:
        # Behind a full buffer the next segments take the rest, each surfel once.
        assert_composite(native, complete, keep)
        assert np.array_equal(np.array(native.candidate_count)[keep], counts[keep])
    else:
        assert_composite(native, ref.composite(hits, limit=3), keep)
        assert np.array_equal(np.array(native.candidate_count)[keep], np.minimum(counts, 3)[keep])
    assert np.array_equal(np.array(native.candidate_buffer_full)[keep], (counts >= 3)[keep])
    assert np.array(reference.candidate_count).tolist() == [0]
    assert np.array(reference.candidate_buffer_full).tolist() == [False]
    assert np.array_equal(np.array(native.is_valid()), np.array(native.alpha) > 0)


@pytest.mark.parametrize("continued", [False, True])
def test_differentiable_compositing_takes_the_candidates_or_the_reference(overlapping, continued):
    cloud, o, d, hits, keep = overlapping
    scene = build(cloud, max_candidate_hits=3, continue_after_full_buffer=continued,
                  max_trace_segments=32, collect_candidate_stats=True)
    result = scene.composite_alpha(ref.rays(o, d, ad))
    assert type(result).__name__ == "SurfelCompositeAD"
    # Host compositing never stops early: the default transmittance_min plays no part.
    assert_composite(result, ref.composite(hits, limit=None if continued else 3), keep)
    counts = np.array(result.candidate_count)
    if continued:
        assert counts.tolist() == [0]
    else:
        assert np.array_equal(counts[keep], np.minimum(hits.valid.sum(axis=1), 3)[keep])
    # The differentiable render composites the first candidates only, never continued.
    render = scene.render(ref.rays(o, d, ad), mivo.SurfelRenderOptions.feature(1))
    assert np.allclose(np.array(render.channels)[keep],
                       ref.composite(hits, limit=3)["intensity"][keep], atol=1e-5)


def test_native_compositing_stops_at_the_transmittance_floor(overlapping):
    cloud, o, d, hits, keep = overlapping
    scene = build(cloud, max_candidate_hits=8, transmittance_min=0.3)
    native = scene.composite_alpha(ref.rays(o, d))
    assert_composite(native, ref.composite(hits, limit=8, transmittance_min=0.3), keep)
    stopped = np.array(native.transmittance) <= 0.3
    assert stopped.sum() > 20
    # The differentiable flavour composites every candidate.
    assert_composite(scene.composite_alpha(ref.rays(o, d, ad)), ref.composite(hits, limit=8), keep)


@pytest.mark.parametrize("family", FAMILIES)
def test_without_single_launch_compositing_is_the_reference(overlapping, family):
    cloud, o, d, hits, keep = overlapping
    scene = build(cloud, single_launch=False, max_candidate_hits=2)
    result = scene.composite_alpha(ref.rays(o, d, family))
    assert_composite(result, ref.composite(hits), keep)
    assert np.array(result.candidate_count).tolist() == [0]


def facing_cloud(rng, count, depth):
    """Surfels facing the rays at depths within `depth`."""
    cloud = ref.random_cloud(rng, count, depth=depth, scale=(0.2, 0.4))
    cloud.u[:, 2] = cloud.v[:, 2] = 0.0
    return cloud


def test_surfels_just_behind_a_full_buffer_are_composited():
    # Depths within 0.001: the far sides of their proxies lie close behind the buffer's last.
    rng = np.random.default_rng(14)
    cloud = facing_cloud(rng, 16, (1.0, 1.0008))
    o, d = ref.random_rays(rng, 128, spread=0.5)
    hits = ref.Hits(o, d, np.inf, cloud)
    keep = ~hits.ambiguous
    assert np.sum(hits.valid.sum(axis=1) > 6) > 30
    scene = build(cloud, max_candidate_hits=2, transmittance_min=0.0,
                  continue_after_full_buffer=True, max_trace_segments=64,
                  collect_candidate_stats=True)
    native = scene.composite_alpha(ref.rays(o, d))
    assert_composite(native, ref.composite(hits), keep)
    assert np.array_equal(np.array(native.candidate_count)[keep], hits.valid.sum(axis=1)[keep])


@pytest.mark.parametrize("family", FAMILIES)
def test_reference_composites_every_hit_once_among_near_ties(family):
    # Distances that differ by about the tie distance do not order consistently; every hit
    # still counts once, so alpha is 1 - prod(1 - a) over all hits, whatever their order.
    rng = np.random.default_rng(15)
    cloud = facing_cloud(rng, 40, (1.0, 1.000004))
    o, d = ref.random_rays(rng, 256, spread=0.6)
    hits = ref.Hits(o, d, np.inf, cloud)
    keep = ~hits.ambiguous
    assert np.sum(hits.valid.sum(axis=1) > 8) > 50
    scene = build(cloud, transmittance_min=0.0)
    result = scene.composite_alpha_reference(ref.rays(o, d, family))
    expected = 1 - np.prod(1 - hits.alpha, axis=1)
    assert np.allclose(np.array(result.alpha)[keep], expected[keep], atol=2e-6)
    assert np.allclose(np.array(result.transmittance)[keep], 1 - expected[keep], atol=2e-6)


def test_reference_orders_equal_distances_by_surfel_id():
    # Two coplanar surfels: every hit is at the same distance, the smaller id first.
    cloud = ref.Cloud([[0, 0, 1], [0.1, 0, 1]], [[1, 0, 0]] * 2, [[0, 1, 0]] * 2, [0.5, 0.8],
                      [1.0, 3.0])
    scene = build(cloud, max_candidate_hits=1)
    ray = ref.rays([[0.05, 0, 0]], [[0, 0, 1]])
    first = 0.5 * np.exp(-0.5 * 0.05 ** 2)
    second = 0.8 * np.exp(-0.5 * 0.05 ** 2)
    expected = first * 1.0 + (1 - first) * second * 3.0
    assert np.isclose(np.array(scene.composite_alpha_reference(ray).intensity)[0], expected,
                      rtol=1e-5)
    # The native buffer of one slot keeps surfel 0.
    assert np.isclose(np.array(scene.composite_alpha(ray).intensity)[0], first, rtol=1e-5)


def distinct_kernels(run):
    """Operation counts of the distinct kernels (by IR hash) that `run` launches, sorted."""
    dr.kernel_history()
    with dr.scoped_set_flag(dr.JitFlag.KernelHistory, True):
        run()
        history = dr.kernel_history()
    return sorted({k["hash"]: k["operation_count"] for k in history
                   if k["type"] == dr.KernelType.JIT}.values())


def assert_kernels_alike(many, few):
    """As many kernels, each about as small: operation counts may differ by a few where a
    count is a power of two (a division becomes a shift)."""
    assert len(many) == len(few) and sum(many) <= sum(few) + 10, (many, few)
    assert max(few) < 1000


@pytest.mark.parametrize("family", FAMILIES)
def test_reference_kernels_do_not_grow_with_the_surfel_count(family):
    # Kernels whose code grew with the surfels took minutes to compile on first use, and
    # their derivative kernels longer still.
    rng = np.random.default_rng(16)
    o, d = ref.random_rays(rng, 64)
    opacity, composites, kernels = {}, {}, {}
    for count in (10, 40):
        cloud = ref.random_cloud(rng, count)
        assert ref.Hits(o, d, np.inf, cloud).valid.sum(axis=1).max() >= 2
        opacity[count] = family.Float(cloud.opacity.astype(np.float32))
        if family is ad:
            dr.enable_grad(opacity[count])
        scene = mivo.SurfelScene(mivo.SurfelCloud(*cloud.arrays(family), opacity[count],
                                                  family.Float(cloud.value.astype(np.float32))),
                                 ref.trace_options())
        scene.build()

        def run():
            c = composites[count] = scene.composite_alpha_reference(ref.rays(o, d, family))
            dr.eval(c.intensity, c.alpha, c.transmittance, c.depth)
        kernels[count] = distinct_kernels(run)
    assert_kernels_alike(kernels[40], kernels[10])
    if family is ad:
        for count, c in composites.items():
            def run():
                dr.backward(dr.sum(c.intensity + c.alpha + c.transmittance))
                dr.eval(dr.grad(opacity[count]))
            kernels[count] = distinct_kernels(run)
        assert_kernels_alike(kernels[40], kernels[10])


def test_reference_refuses_more_ray_surfel_pairs_than_an_array_holds():
    rng = np.random.default_rng(17)
    scene = build(ref.random_cloud(rng, 4096))
    ray = mivo.Ray(jit.Array3f(dr.zeros(jit.Array3f, 2 ** 20 + 1)), jit.Array3f(0, 0, 1))
    with pytest.raises(RuntimeError) as e:
        scene.composite_alpha_reference(ray)
    assert str(e.value) == ("SurfelScene::composite_alpha_reference(): the rays times the "
                            "surfels exceed 2^32 - 1 ray-surfel pairs.")


def well_ordered(hits):
    """Rays whose hits are apart by more than the tie distance, within which the library
    orders hits by surfel id and the float64 compositor does not."""
    return np.array([np.all(np.diff(hits.t[i, hits.order(i)]) > 1e-5)
                     for i in range(len(hits.t))])


def assert_derivatives_match_float64(rng, base, keep, numpy_outputs, query_outputs):
    """Values, and derivatives of both AD modes along one random direction of every input in
    `base` (numpy arrays by name), against the float64 compositor and its central
    differences, on the rays `keep`. `numpy_outputs(x)` composites in float64 from inputs
    named as in `base`, returning ref.composite()'s fields and those that
    `query_outputs(arrays)` returns per ray from differentiable arrays of the same names."""
    step = {k: rng.normal(size=x.shape) for k, x in base.items()}
    eps = 1e-6
    plus, minus = (numpy_outputs({k: base[k] + h * step[k] for k in base}) for h in (eps, -eps))
    assert all(np.array_equal(plus[f] == 0, minus[f] == 0) for f in ("alpha", "count"))

    def differentiable():
        arrays = {k: (ad.Array3f(x.T.astype(np.float32)) if x.ndim == 2
                      else ad.Float(x.astype(np.float32))) for k, x in base.items()}
        dr.enable_grad(*arrays.values())
        return arrays, query_outputs(arrays)

    arrays, c = differentiable()
    values = numpy_outputs(base)
    for f in c:
        assert np.allclose(np.array(c[f])[keep], values[f][keep], rtol=1e-4, atol=1e-5), f
    expected = {f: (plus[f] - minus[f]) / (2 * eps) for f in c}
    for k in base:
        dr.set_grad(arrays[k], step[k].T.astype(np.float32) if step[k].ndim == 2
                    else step[k].astype(np.float32))
    # Depth divides by alpha: keep the gradients of interior outputs too.
    dr.forward_to(*c.values(), flags=dr.ADFlag.ClearNone)
    for f in c:
        assert np.allclose(np.array(dr.grad(c[f]))[keep], expected[f][keep], rtol=1e-4,
                           atol=1e-4), f

    weights = rng.uniform(-1, 1, (len(c), len(keep))) * keep
    arrays, c = differentiable()
    dr.backward(dr.sum(sum(ad.Float(w.astype(np.float32)) * c[f] for w, f in zip(weights, c))))
    along_step = sum(np.sum(np.array(dr.grad(arrays[k]), np.float64) *
                            (step[k].T if step[k].ndim == 2 else step[k])) for k in base)
    assert np.isclose(along_step, sum(np.sum(w * expected[f]) for w, f in zip(weights, c)),
                      rtol=1e-4)


def moved_cloud(x):
    """The cloud of the inputs `x` ("c", "u", "v", "opacity" and optionally "value")."""
    moved = ref.Cloud(x["c"], x["u"], x["v"], x["opacity"])
    # Set after construction, which would round the steps to float32.
    moved.c, moved.u, moved.v, moved.opacity = (x[k] for k in ("c", "u", "v", "opacity"))
    if "value" in x:
        moved.value = x["value"]
    return moved


COMPOSITE_OUTPUTS = ("intensity", "alpha", "transmittance", "depth")


def composite_outputs(c):
    """The composite's outputs by name, depth 0 where nothing was composited."""
    outputs = {f: getattr(c, f) for f in COMPOSITE_OUTPUTS}
    outputs["depth"] = dr.select(c.alpha > 0, c.depth, 0)
    return outputs


def test_reference_of_300_surfels_matches_float64_with_its_derivatives():
    # Many surfels, each ray composites dozens of hits; derivatives of both AD modes along
    # one random direction of every centre, axis, opacity, value and ray origin against
    # central differences of the float64 compositor.
    rng = np.random.default_rng(18)
    cloud = ref.random_cloud(rng, 300, scale=(0.1, 0.3))
    o, d = ref.random_rays(rng, 64)
    hits = ref.Hits(o, d, np.inf, cloud)
    keep = ~hits.ambiguous & well_ordered(hits)
    assert keep.sum() > 40 and hits.valid.sum(axis=1)[keep].mean() > 15
    assert_composite(build(cloud).composite_alpha_reference(ref.rays(o, d)), ref.composite(hits),
                     keep)

    def numpy_outputs(x):
        r = ref.composite(ref.Hits(x["o"], d, np.inf, moved_cloud(x)))
        r["depth"] = np.where(r["alpha"] > 0, r["depth"], 0.0)
        return r

    def query_outputs(arrays):
        scene = mivo.SurfelScene(mivo.SurfelCloud(*(arrays[k] for k in
                                                    ("c", "u", "v", "opacity", "value"))),
                                 ref.trace_options())
        scene.build()
        ray = mivo.RayAD(arrays["o"], ad.Array3f(d.T.astype(np.float32)))
        return composite_outputs(scene.composite_alpha_reference(ray))

    base = {"c": cloud.c, "u": cloud.u, "v": cloud.v, "opacity": cloud.opacity,
            "value": cloud.value, "o": o}
    assert_derivatives_match_float64(rng, base, keep, numpy_outputs, query_outputs)


# --- Render ---------------------------------------------------------------------------------

KNOWN = ref.Cloud([[0, 0, 1], [0.3, 0.1, 1.5], [-0.2, 0.2, 2.0], [0.1, -0.3, 2.5]],
                  [[0.4, 0, 0.1], [0.3, 0.1, 0], [0.5, 0, -0.2], [0.3, 0.05, 0]],
                  [[0, 0.4, 0], [0, 0.35, 0.1], [0.1, 0.3, 0], [0, 0.3, 0.2]],
                  [0.6, 0.8, 0.5, 0.7])
RGB = np.array([[1.0, 0.2, 0.1], [0.1, 0.9, 0.3], [0.2, 0.3, 1.0], [0.7, 0.7, 0.2]])


def grid_rays(count=12, extent=0.8):
    x, y = np.meshgrid(np.linspace(-extent, extent, count), np.linspace(-extent, extent, count))
    o = np.c_[x.ravel(), y.ravel(), -np.ones(x.size)]
    d = np.c_[0.1 * x.ravel(), -0.05 * y.ravel(), np.ones(x.size)]
    return o.astype(np.float32).astype(np.float64), d.astype(np.float32).astype(np.float64)


@pytest.mark.parametrize("family", FAMILIES)
def test_render_matches_a_numpy_compositor(family):
    o, d = grid_rays(12, 1.4)
    active = np.ones(len(o), bool)
    active[[5, 40]] = False
    appearance = mivo.SurfelAppearance.rgb(jit.Float(KNOWN.opacity),
                                           jit.Array3f(RGB.T.astype(np.float32)))
    scene = build(KNOWN, appearance, transmittance_min=0.0)
    background = [0.05, 0.1, 0.2]
    render = scene.render(ref.rays(o, d, family),
                          mivo.SurfelRenderOptions.rgb(background_rgb=background, normal=True),
                          family.Bool(active))
    assert type(render).__name__ == ("SurfelRender" if family is jit else "SurfelRenderAD")
    hits = ref.Hits(o, d, np.inf, KNOWN)
    expected = ref.composite(hits, colours=RGB, background=background, active=active)
    keep = ~hits.ambiguous
    assert keep.sum() > 130 and np.sum(hits.valid.sum(axis=1) >= 2) > 20
    assert render.channel_count == 3
    channels = np.array(render.channels).reshape(-1, 3)
    assert np.allclose(channels[keep], expected["channels"][keep], atol=1e-5)
    assert np.allclose(np3(render.rgb)[keep], expected["channels"][keep], atol=1e-5)
    assert np.allclose(np3(render.normal)[keep], expected["normal"][keep], atol=1e-5)
    assert_composite(render, expected, keep, fields=("alpha", "transmittance", "depth"))
    # Masked rays: nothing composited and no background.
    assert np.all(channels[~active] == 0) and np.all(np.isinf(np.array(render.depth)[~active]))
    misses = active & (hits.valid.sum(axis=1) == 0)
    assert misses.sum() > 3 and np.allclose(channels[misses], background)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("stored, evaluated", [(2, 2), (2, 1), (3, 0)])
def test_spherical_harmonics_render_in_the_viewing_direction(family, stored, evaluated):
    rng = np.random.default_rng(12)
    coeffs = rng.uniform(-0.3, 0.6, (len(KNOWN), (stored + 1) ** 2, 3))
    appearance = mivo.SurfelAppearance.sh(jit.Float(KNOWN.opacity),
                                          jit.Float(coeffs.ravel().astype(np.float32)), stored)
    scene = build(KNOWN, appearance, transmittance_min=0.0)
    o, d = grid_rays(8)
    render = scene.render(ref.rays(o, d, family), _sh_options(evaluated))
    hits = ref.Hits(o, d, np.inf, KNOWN)
    colours = ref.sh_colours(coeffs, evaluated, stored, d)
    expected = ref.composite(hits, colours=colours, background=[0, 0, 0])
    keep = ~hits.ambiguous
    assert np.allclose(np3(render.rgb)[keep], expected["channels"][keep], atol=1e-5)


def _sh_options(degree):
    o = mivo.SurfelRenderOptions.rgb(sh_degree=degree)
    o.color_model = mivo.SurfelColorModel.SH
    return o


@pytest.mark.parametrize("family", FAMILIES)
def test_feature_renders_and_channel_counts(family):
    rng = np.random.default_rng(13)
    features = rng.uniform(0, 1, (len(KNOWN), 5))
    appearance = mivo.SurfelAppearance.features(jit.Float(KNOWN.opacity),
                                                jit.Float(features.ravel().astype(np.float32)), 5)
    scene = build(KNOWN, appearance, transmittance_min=0.0)
    o, d = grid_rays(8)
    hits = ref.Hits(o, d, np.inf, KNOWN)
    keep = ~hits.ambiguous
    ray = ref.rays(o, d, family)
    render = scene.render(ray, mivo.SurfelRenderOptions.feature(4))
    expected = ref.composite(hits, colours=features[:, :4])
    assert render.channel_count == 4
    assert np.allclose(np.array(render.channels).reshape(-1, 4)[keep], expected["channels"][keep],
                       atol=1e-5)
    # RGB over feature channels composites the first three, with the background.
    rgb = scene.render(ray, mivo.SurfelRenderOptions.rgb(background_rgb=[1, 1, 1]))
    expected = ref.composite(hits, colours=features[:, :3], background=[1, 1, 1])
    assert np.allclose(np3(rgb.rgb)[keep], expected["channels"][keep], atol=1e-5)
    # Two channels: no rgb and no background; alpha and depth modes: no channels.
    two = scene.render(ray, mivo.SurfelRenderOptions.feature(2))
    assert np.all(np3(two.rgb) == 0) and len(np.array(two.channels)) == 2 * len(o)
    for mode in (mivo.SurfelRenderMode.Alpha, mivo.SurfelRenderMode.Depth):
        render_options = mivo.SurfelRenderOptions()
        render_options.mode = mode
        plain = scene.render(ray, render_options)
        assert plain.channel_count == 0 and len(np.array(plain.channels)) == 0
        assert np.all(np3(plain.rgb) == 0)
        assert np.allclose(np.array(plain.alpha)[keep], expected["alpha"][keep], atol=1e-5)


def _render_options(**fields):
    return set_fields(mivo.SurfelRenderOptions(), **fields)


RENDER_ERRORS = [
    ("rgb", mivo.SurfelRenderOptions.feature(0),
     "SurfelRenderOptions.feature(): channel_count must be positive."),
    ("rgb", _render_options(sh_degree=-1), "SurfelScene::render(): sh_degree must be in [0, 3]."),
    ("rgb", _render_options(sh_degree=4), "SurfelScene::render(): sh_degree must be in [0, 3]."),
    ("rgb", mivo.SurfelRenderOptions.rgb(sh_degree=1),
     "SurfelScene::render(): render color model must match the current appearance."),
    ("features", mivo.SurfelRenderOptions.rgb(sh_degree=2),
     "SurfelScene::render(): render color model must match the current appearance."),
    ("sh1", mivo.SurfelRenderOptions.rgb(sh_degree=2),
     "SurfelScene::render(): sh_degree exceeds appearance SH degree."),
    ("features", mivo.SurfelRenderOptions.feature(4),
     "SurfelScene::render(): requested feature channel_count exceeds appearance."),
]


def appearance_of(kind):
    opacity = jit.Float(KNOWN.opacity)
    n = len(KNOWN)
    if kind == "rgb":
        return mivo.SurfelAppearance.rgb(opacity, jit.Array3f(RGB.T.astype(np.float32)))
    if kind == "features":
        return mivo.SurfelAppearance.features(opacity, jit.Float(np.ones(3 * n, np.float32)), 3)
    return mivo.SurfelAppearance.sh(opacity, jit.Float(np.ones(12 * n, np.float32)), 1)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("kind, render_options, message", RENDER_ERRORS)
def test_render_errors(family, kind, render_options, message):
    scene = build(KNOWN, appearance_of(kind))
    with pytest.raises(RuntimeError) as e:
        scene.render(ref.rays([[0, 0, 0]], [[0, 0, 1]], family), render_options)
    assert str(e.value) == message


@pytest.mark.parametrize("family", FAMILIES)
def test_unbuilt_scene_messages(family):
    ray = ref.rays([[0, 0, 0]], [[0, 0, 1]], family)
    for single_launch, message in [
            (True, "SurfelOptixScene::composite_alpha(): scene is not built."),
            (False, "SurfelScene::composite_alpha_reference(): scene is not built.")]:
        scene = mivo.SurfelScene(KNOWN.cloud(), ref.trace_options(single_launch=single_launch))
        for call, text in [(scene.composite_alpha, message),
                           (scene.composite_alpha_reference,
                            "SurfelScene::composite_alpha_reference(): scene is not built."),
                           (scene.render, "SurfelScene::render(): scene is not built.")]:
            with pytest.raises(RuntimeError) as e:
                call(ray)
            assert str(e.value) == text
    for name in ("composite_alpha", "composite_alpha_reference", "render"):
        with pytest.raises(TypeError):
            getattr(build(KNOWN), name)((0, 0, 1))


# --- Gradients ------------------------------------------------------------------------------

PARAMETERS = ["center", "tangent_u", "tangent_v", "opacity", "rgb"]


def smooth_rays():
    """Rays whose hits all lie well inside or well outside every surfel's accepted region, so
    that small changes of the surfels change no candidate set."""
    o, d = grid_rays(10, 0.6)
    hits = ref.Hits(o, d, np.inf, KNOWN)
    clear = np.all(np.abs(hits.a0 - ref.ALPHA_MIN) > 0.01, axis=1) & np.any(hits.valid, axis=1)
    return o[clear], d[clear]


def render_loss(render, weights):
    return dr.sum(render.rgb.x * weights[0] + render.rgb.y * weights[1] + render.rgb.z * weights[2]
                  + render.alpha * weights[3] + render.depth * weights[4])


def test_render_gradients_match_central_differences():
    o, d = smooth_rays()
    assert len(o) > 30
    weights = [1.0, -0.5, 0.7, 2.0, 0.1]
    values = {"center": KNOWN.c, "tangent_u": KNOWN.u, "tangent_v": KNOWN.v,
              "opacity": KNOWN.opacity, "rgb": RGB}

    def make(v, family):
        def array(x):
            return family.Array3f(x.T.astype(np.float32)) if x.ndim == 2 else \
                family.Float(x.astype(np.float32))
        return {k: array(x) for k, x in v.items()}

    def scene_of(arrays):
        scene = mivo.SurfelScene(mivo.SurfelGeometry(arrays["center"], arrays["tangent_u"],
                                                     arrays["tangent_v"]),
                                 ref.trace_options(transmittance_min=0.0))
        scene.update_appearance(mivo.SurfelAppearance.rgb(arrays["opacity"], arrays["rgb"]))
        scene.build()
        return scene

    def loss(v):
        r = scene_of(make(v, jit)).render(ref.rays(o, d), mivo.SurfelRenderOptions.rgb())
        return float(np.array(render_loss(r, weights))[0])

    fd = {(name, index): central_difference_in(loss, values, name, index, eps=2e-3)
          for name in PARAMETERS for index in np.ndindex(values[name].shape)}

    arrays = make(values, ad)
    dr.enable_grad(*arrays.values())
    scene = scene_of(arrays)
    # An optimisation renders the same scene pass after pass: a gradient pass
    # must not cut the later ones off from any input.
    for step in range(2):
        render = scene.render(ref.rays(o, d, ad), mivo.SurfelRenderOptions.rgb())
        dr.backward(render_loss(render, weights))
        for name in PARAMETERS:
            x = values[name]
            grad = np.array(dr.grad(arrays[name]), np.float64).reshape(x.T.shape).T
            dr.clear_grad(arrays[name])
            for index in np.ndindex(x.shape):
                assert np.isclose(grad[index], fd[name, index], rtol=3e-2, atol=3e-3), \
                    (step, name, index, grad[index], fd[name, index])


@pytest.mark.parametrize("path", ["candidates", "reference"])
def test_composite_gradients_match_central_differences(path):
    o, d = smooth_rays()
    base = {"center": KNOWN.c, "opacity": KNOWN.opacity, "value": np.array([0.5, 1.5, 2.0, 1.0])}
    fields = dict(transmittance_min=0.0, single_launch=path == "candidates")

    def scene_of(v, family):
        arrays = (family.Array3f(v["center"].T.astype(np.float32)),
                  family.Float(v["opacity"].astype(np.float32)),
                  family.Float(v["value"].astype(np.float32)))
        if family is ad:
            dr.enable_grad(*arrays)
        u, v_axis = (family.Array3f(x.T.astype(np.float32)) for x in (KNOWN.u, KNOWN.v))
        scene = mivo.SurfelScene(mivo.SurfelCloud(arrays[0], u, v_axis, arrays[1], arrays[2]),
                                 ref.trace_options(**fields))
        scene.build()
        return scene, arrays

    def objective(c):
        return dr.sum(2 * c.intensity + c.alpha - 0.3 * c.transmittance + 0.1 * c.depth)

    def detached(v):
        return float(np.array(objective(scene_of(v, jit)[0].composite_alpha(ref.rays(o, d))))[0])

    scene, arrays = scene_of(base, ad)
    dr.backward(objective(scene.composite_alpha(ref.rays(o, d, ad))))
    for name, array in zip(base, arrays):
        x = base[name]
        grad = np.array(dr.grad(array), np.float64).reshape(x.T.shape).T
        for index in np.ndindex(x.shape):
            fd = central_difference_in(detached, base, name, index, eps=2e-3)
            assert np.isclose(grad[index], fd, rtol=3e-2, atol=3e-3), (name, index)


def composite_case(cloud, d, options):
    """composite_alpha of a cloud of one value per surfel: the inputs, the float64
    composite and the query."""
    base = {"c": cloud.c, "u": cloud.u, "v": cloud.v, "opacity": cloud.opacity,
            "value": cloud.value}

    def numpy_outputs(x):
        r = ref.composite(ref.Hits(x["o"], d, np.inf, moved_cloud(x)))
        r["depth"] = np.where(r["alpha"] > 0, r["depth"], 0.0)
        return r

    def query_outputs(arrays):
        scene = mivo.SurfelScene(mivo.SurfelCloud(*(arrays[k] for k in base)), options)
        scene.build()
        return composite_outputs(scene.composite_alpha(mivo.RayAD(arrays["o"], ad_array(d))))
    return base, numpy_outputs, query_outputs


RENDER_OUTPUTS = ("red", "green", "blue", "alpha", "transmittance", "depth",
                  "normal x", "normal y", "normal z")


def render_case(cloud, d, options):
    """An RGB render with normals of the cloud's geometry in random colours: the inputs,
    the float64 composite and the query."""
    rng = np.random.default_rng(23)
    base = {"c": cloud.c, "u": cloud.u, "v": cloud.v, "opacity": cloud.opacity,
            "rgb": rng.uniform(0, 1, (len(cloud), 3))}

    def numpy_outputs(x):
        r = ref.composite(ref.Hits(x["o"], d, np.inf, moved_cloud(x)), colours=x["rgb"])
        covered = r["alpha"] > 0
        r["depth"] = np.where(covered, r["depth"], 0.0)
        per_ray = np.c_[r["channels"], r["alpha"], r["transmittance"], r["depth"], r["normal"]]
        return r | dict(zip(RENDER_OUTPUTS, per_ray.T))

    def query_outputs(arrays):
        scene = mivo.SurfelScene(mivo.SurfelGeometry(arrays["c"], arrays["u"], arrays["v"]),
                                 options)
        scene.update_appearance(mivo.SurfelAppearance.rgb(arrays["opacity"], arrays["rgb"]))
        scene.build()
        r = scene.render(mivo.RayAD(arrays["o"], ad_array(d)),
                         mivo.SurfelRenderOptions.rgb(normal=True))
        return dict(zip(RENDER_OUTPUTS, (*r.rgb, r.alpha, r.transmittance,
                                         dr.select(r.alpha > 0, r.depth, 0), *r.normal)))
    return base, numpy_outputs, query_outputs


def ad_array(x):
    return ad.Array3f(x.T.astype(np.float32))


@pytest.mark.parametrize("case", [composite_case, render_case])
def test_candidates_of_32_slots_match_float64_with_their_derivatives(case):
    # Rays through up to 31 surfels, all held by a candidate buffer of 32 slots: both AD
    # modes of the differentiable candidate compositing against the float64 compositor, at
    # a slot count the small scenes above do not reach.
    rng = np.random.default_rng(22)
    cloud = ref.random_cloud(rng, 48, scale=(0.2, 0.4))
    o, d = ref.random_rays(rng, 64)
    hits = ref.Hits(o, d, np.inf, cloud)
    counts = hits.valid.sum(axis=1)
    keep = ~hits.ambiguous & well_ordered(hits)
    assert counts.max() <= 32 and keep.sum() > 50 and counts[keep].mean() > 16
    base, numpy_outputs, query_outputs = case(cloud, d, ref.trace_options(max_candidate_hits=32))
    assert_derivatives_match_float64(rng, base | {"o": o}, keep, numpy_outputs, query_outputs)


# Losses that mix queries, and rays with arrays of one lane, each computed in fresh
# processes: a share lost in the reverse pass shows in only some processes, and a write
# outside an array may end one.

def mixing_inputs():
    """A random cloud and two sets of 48 rays through it, none of whose hits float32 may
    decide differently."""
    rng = np.random.default_rng(21)
    cloud = ref.random_cloud(rng, 24)
    rays = []
    for _ in range(2):
        o, d = ref.random_rays(rng, 64)
        keep = ~ref.Hits(o, d, np.inf, cloud).ambiguous
        rays.append((o[keep][:48], d[keep][:48]))
    return cloud, rays


# Every hit is composited: the candidate buffer holds every surfel.
MIXING_OPTIONS = dict(transmittance_min=0.0, max_candidate_hits=24)
# Values stored per surfel by each appearance; the queries read the first.
VALUES_PER_SURFEL = {"cloud": 1, "features": 3, "sh": 12}


def mixing_scene(cloud, appearance, values):
    """A scene of `cloud` whose appearance of kind `appearance` holds `values`."""
    opacity = ad.Float(cloud.opacity.astype(np.float32))
    if appearance == "cloud":
        scene = mivo.SurfelScene(mivo.SurfelCloud(*cloud.arrays(ad), opacity, values),
                                 ref.trace_options(**MIXING_OPTIONS))
    else:
        scene = mivo.SurfelScene(cloud.cloud(ad), ref.trace_options(**MIXING_OPTIONS))
        make = {"features": lambda: mivo.SurfelAppearance.features(opacity, values, 3),
                "sh": lambda: mivo.SurfelAppearance.sh(opacity, values, 1)}[appearance]
        scene.update_appearance(make())
    scene.build()
    return scene


def mixed_loss_gradient(appearance, queries):
    """The gradient of the appearance's values of the sum over `queries`, each a query's name
    and the ray set it traces, of its intensities or hit values."""
    cloud, rays = mixing_inputs()
    values = ad.Float(np.linspace(0.5, 1.5, len(cloud) * VALUES_PER_SURFEL[appearance]))
    dr.enable_grad(values)
    scene = mixing_scene(cloud, appearance, values)
    loss = ad.Float(0)
    for name, k in queries:
        result = getattr(scene, name)(ref.rays(*rays[k], ad))
        loss += dr.sum(result.value if name == "intersect" else result.intensity)
    dr.backward(loss)
    return np.array(dr.grad(values))


def expected_value_gradient(appearance, queries):
    """mixed_loss_gradient() in float64: the losses are linear in the values, each surfel's
    first value weighted by its compositing weights or by the rays it is first hit of."""
    cloud, rays = mixing_inputs()
    per_surfel = np.zeros(len(cloud))
    for name, k in queries:
        hits = ref.Hits(*rays[k], np.inf, cloud)
        if name == "intersect":
            first = hits.first()
            per_surfel += np.bincount(first[first >= 0], minlength=len(cloud))
        else:
            per_surfel += ref.composite(hits, colours=np.eye(len(cloud)))["channels"].sum(axis=0)
    table = np.zeros((len(cloud), VALUES_PER_SURFEL[appearance]))
    table[:, 0] = per_surfel
    return table.ravel()


MIXED_LOSSES = {
    "composite_alpha + intersect": ("cloud", [("composite_alpha", 0), ("intersect", 0)]),
    "intersect + composite_alpha": ("cloud", [("intersect", 0), ("composite_alpha", 0)]),
    "composite_alpha twice": ("cloud", [("composite_alpha", 0), ("composite_alpha", 1)]),
    "intersect twice": ("cloud", [("intersect", 0), ("intersect", 1)]),
    "composite_alpha + composite_alpha_reference":
        ("cloud", [("composite_alpha", 0), ("composite_alpha_reference", 1)]),
    "features: composite_alpha + intersect":
        ("features", [("composite_alpha", 0), ("intersect", 1)]),
    "SH: composite_alpha + intersect": ("sh", [("composite_alpha", 0), ("intersect", 1)]),
}

MIXING_SCRIPT = """
import json
import drjit as dr
from test_surfel_compositing import MIXED_LOSSES, mixed_loss_gradient
{setting}
print(json.dumps({{name: mixed_loss_gradient(*case).tolist()
                  for name, case in MIXED_LOSSES.items()}}))
"""


@pytest.fixture(scope="module")
def mixing_children():
    """Children computing every mixed loss's gradient: three with Dr.Jit's default thread
    count, one with a single thread."""
    settings = [""] * 3 + ["dr.set_thread_count(1)"]
    return [(setting, start_python(MIXING_SCRIPT.format(setting=setting))) for setting in settings]


@pytest.fixture(scope="module")
def mixing_results(mixing_children):
    results = []
    for setting, child in mixing_children:
        stdout, stderr = child.communicate(timeout=600)
        assert child.returncode == 0, stderr[-3000:]
        results.append((setting or "default threads", json.loads(stdout.splitlines()[-1])))
    return results


@pytest.mark.parametrize("case", list(MIXED_LOSSES))
def test_gradient_of_a_loss_mixing_queries_holds_every_share(mixing_results, case):
    expected = expected_value_gradient(*MIXED_LOSSES[case])
    assert np.max(expected) > 1
    for setting, gradients in mixing_results:
        error = np.abs(np.array(gradients[case]) - expected)
        assert np.all(error <= 1e-4 * (1 + np.abs(expected))), (setting, error.max())


SINGLE_LANE_PATHS = {
    "candidates": ("composite_alpha", {}),
    "reference": ("composite_alpha_reference", {}),
    "single_launch=False": ("composite_alpha", {"single_launch": False}),
    "continue_after_full_buffer":
        ("composite_alpha", {"continue_after_full_buffer": True, "max_candidate_hits": 3}),
}


def single_lane_gradients(path, field):
    """The gradient of a composite's intensities and alphas with respect to the ray array
    `field` of one lane, shared by all rays, and the summed gradient of the same array
    repeated on every ray."""
    name, fields = SINGLE_LANE_PATHS[path]
    cloud, rays = mixing_inputs()
    scene = mivo.SurfelScene(cloud.cloud(), ref.trace_options(**fields))
    scene.build()
    o, d = (ad.Array3f(x.T.astype(np.float32)) for x in rays[0])
    gradients = []
    for lanes in (1, dr.width(o)):
        tracked = (ad.Float(np.full(lanes, -1, np.float32)) if field == "o.z" else
                   ad.Array3f(np.tile(np.float32([[0.05], [-0.02], [1.0]]), lanes)))
        dr.enable_grad(tracked)
        ray = mivo.RayAD(ad.Array3f(o.x, o.y, tracked) if field == "o.z" else o,
                         tracked if field == "d" else d)
        result = getattr(scene, name)(ray)
        dr.backward(dr.sum(result.intensity + result.alpha))
        gradients.append(np.array(dr.grad(tracked)).reshape(-1, lanes).sum(axis=1))
    return gradients


SINGLE_LANE_SCRIPT = """
import drjit as dr, numpy as np
from test_surfel_compositing import single_lane_gradients
# Dr.Jit reports, and skips, a write outside an array.
dr.set_flag(dr.JitFlag.Debug, True)
for field in ("o.z", "d"):
    single, repeated = single_lane_gradients({path!r}, field)
    assert np.allclose(single, repeated, rtol=1e-4, atol=1e-3), (field, single, repeated)
    assert np.any(np.abs(single) > 1), field
print("ok")
"""


@pytest.mark.parametrize("path", list(SINGLE_LANE_PATHS))
def test_single_lane_ray_array_gets_the_sum_of_every_rays_gradient(path):
    result = run_python(SINGLE_LANE_SCRIPT.format(path=path))
    assert result.returncode == 0 and result.stdout.split()[-1:] == ["ok"], result.stderr[-3000:]
    assert "out-of-bounds" not in result.stderr, result.stderr[-3000:]


# --- Results read later ---------------------------------------------------------------------

def test_results_describe_the_scene_at_the_call():
    o, d = grid_rays(8)
    center = ad.Array3f(KNOWN.c.T.astype(np.float32))
    dr.enable_grad(center)
    geometry = mivo.SurfelGeometry(center, *(ad.Array3f(x.T.astype(np.float32))
                                             for x in (KNOWN.u, KNOWN.v)))
    scene = mivo.SurfelScene(geometry, ref.trace_options(transmittance_min=0.0))
    scene.update_appearance(appearance_of("rgb"))
    scene.build()
    render_options = mivo.SurfelRenderOptions.rgb(normal=True)
    expected = [np.array(x) for x in (scene.render(ref.rays(o, d), render_options).rgb,
                                      scene.composite_alpha(ref.rays(o, d)).alpha)]
    lazy = [scene.render(ref.rays(o, d, family), render_options) for family in FAMILIES]
    composites = [scene.composite_alpha(ref.rays(o, d, family)) for family in FAMILIES]
    reference = scene.composite_alpha_reference(ref.rays(o, d, ad))
    loss = dr.sum(lazy[1].rgb.x + lazy[1].alpha)
    dr.backward(loss, dr.ADFlag.ClearInput | dr.ADFlag.ClearInterior)
    first = np.array(dr.grad(center))

    moved = ref.Cloud(KNOWN.c + [5, 0, 0], KNOWN.u, KNOWN.v, KNOWN.opacity)
    scene.update_geometry(mivo.SurfelGeometry(*moved.arrays()))
    scene.update_appearance(appearance_of("features"))
    assert np.all(np.array(scene.composite_alpha(ref.rays(o, d)).alpha) == 0)
    scene.build()
    del scene
    gc.collect()
    # A second pass over the same graph doubles the gradient.
    dr.backward(loss)
    assert np.allclose(np.array(dr.grad(center)), 2 * first, rtol=1e-6)
    assert np.any(first != 0)
    for render in lazy:
        assert np.allclose(np.array(render.rgb), expected[0], atol=1e-6)
    for composite in composites + [reference]:
        assert np.allclose(np.array(composite.alpha), expected[1], atol=1e-6)


# The differentiable queries that composite, each returning its result's alpha.
COMPOSITING_QUERIES = {
    "composite_alpha_reference": lambda scene, ray: scene.composite_alpha_reference(ray).alpha,
    "composite_alpha": lambda scene, ray: scene.composite_alpha(ray).alpha,
    "render": lambda scene, ray: scene.render(ray, mivo.SurfelRenderOptions.feature(1)).alpha,
}


@pytest.mark.parametrize("query", list(COMPOSITING_QUERIES))
def test_differentiable_result_and_gradient_outlive_the_scene_in_another_thread(query):
    # A differentiable result, read in another thread after its scene moved and is gone,
    # and its gradient taken twice: both passes equal central differences of the float64
    # compositor.
    o, d = grid_rays(8)
    opacity = ad.Float(KNOWN.opacity.astype(np.float32))
    dr.enable_grad(opacity)
    scene = mivo.SurfelScene(mivo.SurfelCloud(*KNOWN.arrays(ad), opacity,
                                              ad.Float(KNOWN.value.astype(np.float32))),
                             ref.trace_options())
    scene.build()
    alpha = COMPOSITING_QUERIES[query](scene, ref.rays(o, d, ad))
    moved = ref.Cloud(KNOWN.c + [5, 0, 0], KNOWN.u, KNOWN.v, KNOWN.opacity)
    scene.update_geometry(mivo.SurfelGeometry(*moved.arrays()))
    del scene
    gc.collect()

    read = {}
    worker = threading.Thread(target=lambda: read.update(alpha=np.array(alpha)))
    worker.start()
    worker.join()
    hits = ref.Hits(o, d, np.inf, KNOWN)
    keep = ~hits.ambiguous
    assert np.allclose(read["alpha"][keep], ref.composite(hits)["alpha"][keep], atol=1e-6)

    def total_alpha(k, step):
        cloud = ref.Cloud(KNOWN.c, KNOWN.u, KNOWN.v, KNOWN.opacity)
        cloud.opacity = KNOWN.opacity + step * np.eye(len(KNOWN))[k]
        return ref.composite(ref.Hits(o, d, np.inf, cloud))["alpha"].sum()
    expected = [(total_alpha(k, 1e-6) - total_alpha(k, -1e-6)) / 2e-6 for k in range(len(KNOWN))]
    for _ in range(2):
        dr.clear_grad(opacity)
        # The graph is kept for the second pass, the gradients inside it are not.
        dr.backward(dr.sum(alpha), dr.ADFlag.ClearInput | dr.ADFlag.ClearInterior)
        assert np.allclose(np.array(dr.grad(opacity)), expected, rtol=1e-4, atol=1e-4)


def test_the_example_renders_and_its_step_lowers_the_loss(tmp_path):
    script = os.path.join(os.path.dirname(__file__), "..", "examples", "render_surfels.py")
    picture = str(tmp_path / "surfels.png")
    result = run_python(f"""
        import runpy, sys
        sys.argv = ["render_surfels.py", {picture!r}]
        runpy.run_path({os.path.abspath(script)!r}, run_name="__main__")
    """)
    assert result.returncode == 0, result.stderr
    before, after = (float(x) for x in re.findall(r"loss \w+ the step: +([0-9.]+)", result.stdout))
    assert after < 0.6 * before
    with open(picture, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
