"""Surfel intersection, shadow and visibility queries against a numpy analytic search."""
import gc

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
import surfel_reference as ref
from geometry_util import assert_ulps, central_difference_in, np3, v3

FAMILIES = [jit, ad]


def scene_of(cloud, family=jit, **fields):
    scene = mivo.SurfelScene(cloud.cloud(family), ref.trace_options(**fields))
    scene.build()
    return scene


def layered_cloud(rng, count):
    """Surfels facing the rays at distinct depths at least 0.05 apart, so that the order of
    their proxies along a ray is the order of their analytic hits."""
    cloud = ref.random_cloud(rng, count)
    cloud.c[:, 2] = 0.5 + 0.05 * rng.permutation(count)
    cloud.u[:, 2] = cloud.v[:, 2] = 0.0
    return cloud


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("single_launch", [True, False])
def test_intersect_matches_the_nearest_analytic_hit(family, single_launch):
    rng = np.random.default_rng(3)
    cloud = layered_cloud(rng, 30)
    o, d = ref.random_rays(rng, 400)
    tmax = np.where(rng.uniform(size=400) < 0.2, rng.uniform(1, 2, 400), np.inf)
    scene = scene_of(cloud, single_launch=single_launch, max_candidate_hits=64)
    hit = scene.intersect(ref.rays(o, d, family, tmax))
    assert type(hit).__name__ == ("SurfelIntersection" if family is jit else "SurfelIntersectionAD")

    expected = ref.Hits(o, d, tmax, cloud)
    first = expected.first()
    keep = ~expected.ambiguous
    assert keep.sum() > 350 and np.sum(first[keep] >= 0) > 150 and np.sum(first[keep] < 0) > 30
    surfel_id, triangle_id = np.array(hit.surfel_id), np.array(hit.triangle_id)
    assert np.array_equal(surfel_id[keep], first[keep])
    assert np.array_equal(triangle_id // 20, np.where(triangle_id < 0, -1, surfel_id))
    rows = np.flatnonzero(keep & (first >= 0))
    s = first[rows]

    def at(field):
        return field[rows, s]

    assert np.allclose(np.array(hit.t)[rows], at(expected.t), rtol=1e-5)
    assert np.allclose(np3(hit.p)[rows], at(expected.p), atol=1e-5)
    assert np.allclose(np3(hit.n)[rows], at(expected.n), atol=1e-5)
    assert np.allclose(np.array(hit.local_uv).T[rows], np.c_[at(expected.lu), at(expected.lv)],
                       atol=1e-4)
    for field, values in [("gaussian_weight", expected.weight), ("alpha", expected.alpha),
                          ("value", expected.value)]:
        assert np.allclose(np.array(getattr(hit, field))[rows], at(values), atol=1e-5), field
    assert np.allclose(np.array(hit.opacity)[rows], cloud.opacity[s], atol=1e-7)
    # Lanes without a hit hold the no-hit values.
    misses = np.flatnonzero(first < 0)
    assert np.all(np.isinf(np.array(hit.t)[misses])) and np.all(np.array(hit.alpha)[misses] == 0)
    assert np.all(np3(hit.p)[misses] == 0) and np.all(triangle_id[misses] == -1)
    assert np.array_equal(np.array(hit.is_valid()), surfel_id >= 0)
    assert np.array_equal(np.array(scene.shadow_test(ref.rays(o, d, family, tmax))), surfel_id >= 0)


@pytest.mark.parametrize("single_launch", [True, False])
def test_inactive_rays_and_misses_hold_the_no_hit_values(single_launch):
    rng = np.random.default_rng(4)
    cloud = layered_cloud(rng, 10)
    scene = scene_of(cloud, single_launch=single_launch)
    o = np.repeat(cloud.c[:1] - [0, 0, 1], 3, axis=0)
    d = np.array([[0, 0, 1], [0, 0, 1], [1, 0, 0]])
    active = jit.Bool([True, False, True])
    hit = scene.intersect(ref.rays(o, d), active)
    assert np.array(hit.surfel_id).tolist()[1:] == [-1, -1]
    assert np.array(hit.surfel_id)[0] >= 0
    for field in ("gaussian_weight", "opacity", "alpha", "value"):
        assert np.array(getattr(hit, field))[1:].tolist() == [0, 0]
    assert np.all(np.isinf(np.array(hit.t)[1:])) and np.all(np3(hit.n)[1:] == 0)
    assert np.array(scene.shadow_test(ref.rays(o, d), active)).tolist() == [True, False, False]
    # A ray whose tmax ends before the first surfel finds nothing.
    short = scene.intersect(ref.rays(o[:1], d[:1], tmax=[0.0005]))
    assert np.array(short.surfel_id).tolist() == [-1]


def test_multi_pass_search_examines_one_proxy_per_pass():
    # A faint surfel in front (its proxy is crossed, but the ray passes where its Gaussian is
    # below alpha_min) and an opaque one behind.
    c = [[0, 0, 1], [0, 0, 2]]
    u = [[1, 0, 0], [1, 0, 0]]
    v = [[0, 1, 0], [0, 1, 0]]
    cloud = ref.Cloud(c, u, v, [0.02, 0.9])
    o, d = np.array([[0.1, 2.0, 0.0]]), np.array([[0.0, 0.0, 1.0]])
    assert ref.Hits(o, d, np.inf, cloud).first().tolist() == [1]
    found = {}
    for single_launch, passes in [(True, 1), (False, 1), (False, 2), (False, 3)]:
        scene = scene_of(cloud, single_launch=single_launch, max_candidate_hits=passes)
        found[single_launch, passes] = int(np.array(scene.intersect(ref.rays(o, d)).surfel_id)[0])
    # The front proxy is entered and left: two passes, the third reaches the opaque surfel.
    assert found == {(True, 1): 1, (False, 1): -1, (False, 2): -1, (False, 3): 1}


@pytest.mark.parametrize("family", FAMILIES)
def test_visible_matches_the_analytic_search(family):
    rng = np.random.default_rng(5)
    cloud = ref.random_cloud(rng, 25)
    o, d = ref.random_rays(rng, 300)
    start = o
    end = o + d * rng.uniform(0.5, 3.0, 300)[:, None]
    end[:5] = start[:5] + [0.0011, 0.0, 0.0]  # squared length 1.21e-6: too short
    end[5] = start[5]
    end[6] = start[6] + [0.0021, 0.0, 0.0]  # just long enough
    active = rng.uniform(size=300) > 0.1
    scene = scene_of(cloud)
    visible = np.array(scene.visible(v3(start, family), v3(end, family), family.Bool(active)))

    delta = end - start
    length = np.linalg.norm(delta, axis=1)
    direction = delta / np.maximum(length, 1e-30)[:, None]
    hits = ref.Hits(start + 0.001 * direction, direction, np.maximum(length - 0.002, 0), cloud)
    long_enough = np.sum(delta * delta, axis=1) > 4e-6
    expected = active & long_enough & ~np.any(hits.valid, axis=1)
    keep = ~hits.ambiguous
    assert np.array_equal(visible[keep], expected[keep])
    assert not visible[:6].any() and visible[6] == active[6]
    assert 60 < expected.sum() < 240


def test_visible_without_an_active_mask_takes_the_detached_flavour():
    scene = scene_of(ref.Cloud([[0, 0, 1]], [[1, 0, 0]], [[0, 1, 0]], [0.9]))
    start, end = ad.Array3f(0, 0, 0), ad.Array3f(0, 0, 2)
    assert type(scene.visible(start, end)) is jit.Bool
    assert type(scene.visible(start, end, ad.Bool(True))) is ad.Bool
    assert np.array(scene.visible(start, end)).tolist() == [False]
    assert np.array(scene.visible(start, ad.Array3f(0, 0, 0.9), ad.Bool(True))).tolist() == [True]


@pytest.mark.parametrize("name", ["intersect", "shadow_test"])
def test_queries_take_rays_only(name):
    scene = scene_of(ref.Cloud([[0, 0, 1]], [[1, 0, 0]], [[0, 1, 0]], [0.9]))
    with pytest.raises(TypeError):
        getattr(scene, name)((0, 0, 1))


@pytest.mark.parametrize("family", FAMILIES)
def test_unbuilt_scene_is_refused(family):
    scene = mivo.SurfelScene(ref.Cloud([[0, 0, 1]], [[1, 0, 0]], [[0, 1, 0]], [0.9]).cloud())
    ray = ref.rays([[0, 0, 0]], [[0, 0, 1]], family)
    message = "SurfelScene::intersect(): scene is not built."
    for call in (lambda: scene.intersect(ray), lambda: scene.shadow_test(ray),
                 lambda: scene.visible(family.Array3f(0, 0, 0), family.Array3f(0, 0, 1),
                                       family.Bool(True))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message


@pytest.mark.parametrize("single_launch", [True, False])
def test_gradients_of_a_hit_with_respect_to_ray_and_surfel(single_launch):
    c, u, v = np.array([[0.1, -0.05, 1.0]]), np.array([[0.5, 0.1, 0.05]]), np.array([[0.0, 0.4, 0.1]])
    o, d = np.array([[0.2, 0.1, -0.5]]), np.array([[0.05, -0.1, 1.0]])
    opacity = np.array([0.7])

    def objective(hit):
        return hit.t + 2 * hit.p.x - hit.n.y + 3 * hit.alpha + hit.local_uv.x

    def detached(values):
        cloud = ref.Cloud(values["c"], values["u"], values["v"], values["opacity"])
        scene = scene_of(cloud, single_launch=single_launch)
        return np.array(objective(scene.intersect(ref.rays(values["o"], values["d"]))))[0]

    arrays = {"c": v3(c, ad), "u": v3(u, ad), "v": v3(v, ad), "opacity": ad.Float(opacity),
              "o": v3(o, ad), "d": v3(d, ad)}
    dr.enable_grad(*arrays.values())
    scene = mivo.SurfelScene(mivo.SurfelCloud(arrays["c"], arrays["u"], arrays["v"],
                                              arrays["opacity"]),
                             ref.trace_options(single_launch=single_launch))
    scene.build()
    dr.backward(objective(scene.intersect(mivo.RayAD(arrays["o"], arrays["d"]))))
    values = {"c": c, "u": u, "v": v, "opacity": opacity, "o": o, "d": d}
    for name, x in values.items():
        grad = np.array(dr.grad(arrays[name]), np.float64).reshape(x.T.shape).T
        for index in np.ndindex(x.shape):
            fd = central_difference_in(detached, values, name, index)
            assert np.isclose(grad[index], fd, rtol=2e-2, atol=2e-3), (name, index)


@pytest.mark.parametrize("single_launch", [True, False])
def test_results_describe_the_scene_at_the_call(single_launch):
    rng = np.random.default_rng(6)
    cloud = layered_cloud(rng, 12)
    o, d = ref.random_rays(rng, 64)
    scene = scene_of(cloud, ad, single_launch=single_launch)
    expected = np.array(scene.intersect(ref.rays(o, d)).t)
    lazy = [scene.intersect(ref.rays(o, d)), scene.intersect(ref.rays(o, d, ad))]
    visible = scene.visible(v3(o), v3(o + 10 * d))
    moved = ref.Cloud(cloud.c + [10, 0, 0], cloud.u, cloud.v, cloud.opacity)
    scene.update_geometry(mivo.SurfelGeometry(*moved.arrays()))
    assert np.all(np.array(scene.intersect(ref.rays(o, d)).surfel_id) == -1)
    scene.build()
    del scene
    gc.collect()
    for hit in lazy:  # of both flavours, whose hit tests may round differently
        assert_ulps(np.array(hit.t), expected)
    assert np.array_equal(np.array(visible), np.isinf(expected))
