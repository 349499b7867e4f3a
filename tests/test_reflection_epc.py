"""Exact reflection paths (trace_refl_epc): closed-form image paths, expected
triangles and surface groups, leg occlusion and the ignore modes, records,
argument handling and errors."""
import gc

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from epc_util import build_scene, image_path, quad, wall_x, wall_y, QUAD_FACES
from geometry_util import i3, np3, set_fields, v3

TX, RX = np.array([1.0, 0.3, 0.2]), np.array([3.0, -0.5, 0.7])

# Walls x = 0 (triangles 0, 1) and x = 4 (triangles 2, 3); corner walls
# x = 0 (0, 1) and y = 0 (2, 3).
PLANE_X0, PLANE_X4, PLANE_Y0 = ((0, 0, 0), (1, 0, 0)), ((4, 0, 0), (1, 0, 0)), ((0, 0, 0), (0, 1, 0))
PATHS = {
    "walls, one bounce": ([wall_x(0), wall_x(4)], TX, RX, [PLANE_X0]),
    "walls, two bounces": ([wall_x(0), wall_x(4)], TX, RX, [PLANE_X0, PLANE_X4]),
    "walls, three bounces": ([wall_x(0), wall_x(4)], TX, RX, [PLANE_X4, PLANE_X0, PLANE_X4]),
    "corner, two bounces": ([wall_x(0), wall_y(0)], np.array([1.0, 2.0, 0.5]),
                            np.array([2.0, 1.0, 0.8]), [PLANE_X0, PLANE_Y0]),
}


def ray_towards(tx, point):
    return mivo.Ray(v3([tx]), v3([point - tx]))


def containing_triangle(scene_meshes, point):
    """Global id of the first triangle whose closure holds `point`."""
    triangles = np.concatenate([np.asarray(v, np.float64)[f] for v, f in scene_meshes])
    for t, (a, b, c) in enumerate(triangles):
        e1, e2, w = b - a, c - a, point - a
        if abs(np.dot(w, np.cross(e1, e2))) > 1e-4 * np.linalg.norm(np.cross(e1, e2)):
            continue
        m = np.array([[e1 @ e1, e1 @ e2], [e1 @ e2, e2 @ e2]])
        beta, gamma = np.linalg.solve(m, [w @ e1, w @ e2])
        if beta >= -1e-6 and gamma >= -1e-6 and beta + gamma <= 1 + 1e-6:
            return t
    return -1


@pytest.mark.parametrize("dynamic", [(), (1,)], ids=["one structure", "split"])
@pytest.mark.parametrize("case", PATHS)
def test_paths_match_the_image_method(case, dynamic):
    meshes, tx, rx, planes = PATHS[case]
    scene = build_scene(meshes, dynamic)
    points, length = image_path(tx, rx, planes)
    r = scene.trace_refl_epc(ray_towards(tx, points[0]), v3([rx]), len(planes))
    mb = len(planes)
    assert (r.ray_count, r.max_bounces) == (1, mb)
    assert bool(r.valid[0]) and r.bounce_count[0] == mb
    np.testing.assert_allclose(np3(r.reflection_points), points, atol=2e-5)
    assert r.path_length[0] == pytest.approx(length, rel=1e-6)
    ids = [containing_triangle(meshes, p) for p in points]
    np.testing.assert_array_equal(np.array(r.resolved_prim_ids), ids)
    np.testing.assert_array_equal(np.array(r.prim_ids), np.array(r.trace_prim_ids))
    np.testing.assert_array_equal(np.array(r.surface_group_ids), [-1] * mb)
    np.testing.assert_array_equal(np.array(r.first_blocked_segment), [-1])
    # Unit plane normals that face the incoming leg.
    corners = [tx, *points]
    for b, normal in enumerate(np3(r.plane_normals)):
        assert np.dot(normal, corners[b + 1] - corners[b]) < 0
        np.testing.assert_allclose(np.abs(normal), np.abs(planes[b][1]), atol=1e-6)


def test_rays_choose_the_topology_and_lanes_are_independent():
    meshes, tx, rx, planes = PATHS["walls, two bounces"]
    scene = build_scene(meshes)
    points, length = image_path(tx, rx, planes)
    towards_b = image_path(tx, rx, [PLANE_X4, PLANE_X0])
    o = v3([tx, tx, tx, tx])
    d = v3([points[0] - tx, towards_b[0][0] - tx, (0, 0, 1), points[0] - tx])
    # Lane 2 escapes upwards (the walls end at z = 5 and there is no ceiling);
    # lane 3 is inactive.
    r = scene.trace_refl_epc(mivo.Ray(o, d), v3([rx]), 2, None, jit.Bool(True, True, True, False))
    np.testing.assert_array_equal(np.array(r.valid), [True, True, False, False])
    np.testing.assert_array_equal(np.array(r.bounce_count), [2, 2, 0, 0])
    lengths = np.array(r.path_length)
    assert lengths[0] == pytest.approx(length, rel=1e-6)
    assert lengths[1] == pytest.approx(towards_b[1], rel=1e-6)
    assert np.all(np.isinf(lengths[2:]))
    np.testing.assert_array_equal(np.array(r.prim_ids)[4:], [-1] * 4)
    np.testing.assert_array_equal(np3(r.reflection_points)[4:], np.zeros((4, 3)))


def blocker(point, size=0.2):
    """A small triangle across the x axis whose centroid is `point`."""
    p, u, v = np.asarray(point), np.array([0, size, 0]), np.array([0, 0, size])
    return np.array([p - u - v, p + 2 * u - v, p - u + 2 * v], np.float32), np.array([[0, 1, 2]], np.int32)


def one_bounce_with_blocker(leg, extra_group=None):
    """Walls x = 0 and x = 4, one bounce on x = 0 (triangle 1) and a blocker
    (triangle 4) in the middle of `leg`."""
    points, length = image_path(TX, RX, [PLANE_X0])
    ends = [TX, points[0], RX]
    meshes = [wall_x(0), wall_x(4), blocker((ends[leg] + ends[leg + 1]) / 2)]
    # The ray aims past the blocker at the same triangle of the wall.
    return build_scene(meshes), ray_towards(TX, np.array([0.0, -0.5, 1.0])), length


@pytest.mark.parametrize("leg", [0, 1])
def test_a_blocked_leg_rejects_the_path(leg):
    scene, ray, _ = one_bounce_with_blocker(leg)
    r = scene.trace_refl_epc(ray, v3([RX]), 1)
    assert not r.valid[0] and r.bounce_count[0] == 1 and np.isinf(r.path_length[0])
    assert (r.first_blocked_segment[0], r.first_blocked_prim[0], r.first_blocked_group[0]) == (leg, 4, -1)
    np.testing.assert_array_equal(np.array(r.prim_ids), [-1])


def group_options(groups, mode, expected=None, final=None):
    """Options with one group per triangle (-1: none)."""
    o = mivo.ReflEpcOptions()
    groups = np.asarray(groups)
    count = groups.max() + 1
    members = -np.ones((count, 4), np.int32)
    for g in range(count):
        ids = np.flatnonzero(groups == g)
        members[g, :len(ids)] = ids
    o.surface_group_id = jit.Int(groups)
    o.surface_group_size = jit.Int(np.bincount(groups[groups >= 0], minlength=count))
    o.surface_group_members = jit.Int(members.ravel())
    o.surface_max_group_size = 4
    o.visibility_ignore_mode = mode
    if expected is not None:
        o.expected_prim_ids = jit.Int(expected)
    if final is not None:
        o.final_ignore_group_ids = jit.Int(final)
    return o


@pytest.mark.parametrize("mode, blocker_group, final, valid", [
    ("primitive", 0, None, False),       # only the reflecting triangle is ignored
    ("surface_group", 0, None, True),    # the reflecting wall's group is ignored
    ("SURFACE-GROUP", 1, None, False),   # another group still blocks
    ("group", 1, [1], True),             # ... unless it is the final ignore group
])
def test_ignore_modes_decide_which_triangles_block(mode, blocker_group, final, valid):
    scene, ray, length = one_bounce_with_blocker(1)
    o = group_options([0, 0, 2, 2, blocker_group], mode, final=final)
    r = scene.trace_refl_epc(ray, v3([RX]), 1, o)
    assert bool(r.valid[0]) == valid
    if valid:
        assert r.path_length[0] == pytest.approx(length, rel=1e-6)
        assert r.surface_group_ids[0] == 0
    else:
        # The occluder's group is reported in either mode.
        assert (r.first_blocked_segment[0], r.first_blocked_prim[0]) == (1, 4)
        assert r.first_blocked_group[0] == blocker_group


def test_surface_groups_of_coplanar_triangles():
    """The traced ray hits one half of a wall whose exact reflection point lies
    on the other half: only a group of both halves accepts the path."""
    scene = build_scene([wall_x(0)])
    rx = np.array([2.0, 3.5, -3.0])
    point = image_path(TX, rx, [PLANE_X0])[0][0]
    assert containing_triangle([wall_x(0)], point) == 0
    aim = np.array([0.0, -4.0, 4.0])
    assert containing_triangle([wall_x(0)], aim) == 1
    ray = ray_towards(TX, aim)
    plain = scene.trace_refl_epc(ray, v3([rx]), 1)
    assert not plain.valid[0] and plain.bounce_count[0] == 1
    for expected in ([-1], [0], [1]):
        r = scene.trace_refl_epc(ray, v3([rx]), 1, group_options([0, 0], "primitive", expected))
        assert bool(r.valid[0]), expected
        assert (r.trace_prim_ids[0], r.resolved_prim_ids[0], r.surface_group_ids[0]) == (1, 0, 0)
        np.testing.assert_allclose(np3(r.reflection_points)[0], point, atol=2e-5)


@pytest.mark.parametrize("groups, expected, bounce_count, valid", [
    (None, [2], 0, False),          # the ray hits triangle 1, not 2 of the other wall
    (None, [-1, 3], 2, True),       # the first reflection is free, the second must be on 3
    ([-1, -1, 0, 0], [1], 1, True),    # an expected triangle without a group matches itself
    ([-1, -1, 0, 0], [0], 0, False),   # ... and only itself
    ([1, 1, 0, 0], [2], 0, False),     # a group other than the expected triangle's
])
def test_expected_triangles(groups, expected, bounce_count, valid):
    meshes, tx, rx, planes = PATHS["walls, one bounce"]
    scene = build_scene(meshes)
    points, _ = image_path(tx, rx, planes)
    assert containing_triangle(meshes, points[0]) == 1
    mb = len(expected)
    if groups is None:
        o = mivo.ReflEpcOptions()
        o.expected_prim_ids = jit.Int(expected)
    else:
        o = group_options(groups, "primitive", expected)
    r = scene.trace_refl_epc(ray_towards(tx, points[0]), v3([rx]), mb, o)
    assert r.bounce_count[0] == bounce_count
    assert bool(r.valid[0]) == valid


def test_no_active_lane_and_empty_batch():
    scene = build_scene([wall_x(0)])
    nan = mivo.Ray(v3([(np.nan, 0, 0), (1, 0, 0)]), v3([(-1, 0, 0), (0, 0, 0)]))
    r = scene.trace_refl_epc(nan, v3([RX]), 8)
    np.testing.assert_array_equal(np.array(r.bounce_count), [0, 0])
    assert dr.width(r.reflection_points) == 16 and dr.width(r.prim_ids) == 16
    empty = scene.trace_refl_epc(mivo.Ray(jit.Array3f(), jit.Array3f()), jit.Array3f(1, 2, 3), 2,
                                 mivo.ReflEpcOptions())
    assert (empty.ray_count, empty.max_bounces, dr.width(empty.valid)) == (0, 2, 0)
    # No option is checked for an empty batch.
    bad = mivo.ReflEpcOptions()
    bad.visibility_ignore_mode = "nonsense"
    scene.trace_refl_epc(mivo.Ray(jit.Array3f(), jit.Array3f()), v3([RX]), 1, bad)


def test_single_entries_broadcast_and_other_widths_are_refused():
    meshes, tx, rx, planes = PATHS["walls, one bounce"]
    scene = build_scene(meshes)
    points, length = image_path(tx, rx, planes)
    d = points[0] - tx
    tx, rx, d = (x.astype(np.float32).tolist() for x in (tx, rx, d))
    ray = mivo.Ray(jit.Array3f(jit.Float(tx[0], tx[0]), tx[1], tx[2]),
                   jit.Array3f(d[0], d[1], d[2]))
    r = scene.trace_refl_epc(ray, jit.Array3f(jit.Float(rx[0], rx[0]), rx[1], rx[2]), 1)
    np.testing.assert_allclose(np.array(r.path_length), [length, length], rtol=1e-6)
    for broken in (mivo.Ray(jit.Array3f(jit.Float(0, 0), jit.Float(0, 0, 0), 0), ray.d),
                   mivo.Ray(ray.o, jit.Array3f(jit.Float(1, 1, 1), 0, 0))):
        with pytest.raises(RuntimeError, match=r"ray fields must have width 1 or match ray count"):
            scene.trace_refl_epc(broken, v3([rx]), 1)
    with pytest.raises(RuntimeError, match="receiver width must be 1 or match ray count"):
        scene.trace_refl_epc(ray, jit.Array3f(0, jit.Float(0, 0, 0), 0), 1)
    # n * max_bounces must fit the 32-bit slot indices (nothing is evaluated).
    wide = dr.zeros(jit.Float, 300_000_000)
    huge = mivo.Ray(jit.Array3f(wide, wide, wide), jit.Array3f(1, 0, 0))
    with pytest.raises(RuntimeError, match=r"n_rays \* max_bounces exceeds the 32-bit slot range"):
        scene.trace_refl_epc(huge, v3([rx]), 8)


def test_results_survive_scene_changes():
    meshes, tx, rx, planes = PATHS["walls, one bounce"]
    scene = build_scene(meshes, dynamic=(0,))
    points, length = image_path(tx, rx, planes)
    r = scene.trace_refl_epc(ray_towards(tx, points[0]), v3([rx]), 1)
    o = mivo.ReflEpcFieldOptions()
    o.expected_prim_ids = jit.Int(containing_triangle(meshes, points[0]))
    o.slot_plane_point, o.slot_plane_normal = v3([planes[0][0]]), v3([planes[0][1]])
    f = scene.trace_refl_epc_field(v3([tx]), v3([rx]), 1, o)
    scene.update_mesh_vertices(0, v3(meshes[0][0] + np.float32([-1, 0, 0]), ad))
    scene.sync()
    scene.build()
    del scene
    gc.collect()
    assert bool(r.valid[0]) and r.path_length[0] == pytest.approx(length, rel=1e-6)
    np.testing.assert_allclose(np3(r.reflection_points), points, atol=2e-5)
    assert bool(f.valid[0]) and f.path_length[0] == pytest.approx(length, rel=1e-6)


@pytest.mark.parametrize("dynamic", [(), (2,)], ids=["one structure", "split"])
def test_transmitter_paths_see_blockers_in_both_parts(dynamic):
    """The blocker is a dynamic mesh in a split scene, which the direct program
    traces in its second structure."""
    points, _ = image_path(TX, RX, [PLANE_X0])
    meshes = [wall_x(0), wall_x(4), blocker((points[0] + RX) / 2)]
    scene = build_scene(meshes, dynamic)
    o = mivo.ReflEpcFieldOptions()
    o.expected_prim_ids = jit.Int(1)
    o.slot_plane_point, o.slot_plane_normal = v3([PLANE_X0[0]]), v3([PLANE_X0[1]])
    f = scene.trace_refl_epc_field(v3([TX]), v3([RX]), 1, o)
    assert not f.valid[0] and f.bounce_count[0] == 1
    o.visibility_ignore_mode = "group"
    o.surface_group_id = jit.Int(0, 0, 1, 1, 2)
    o.surface_group_size = jit.Int(2, 2, 1)
    o.surface_group_members = jit.Int(0, 1, 2, 3, 4, -1)
    o.surface_max_group_size = 2
    o.final_ignore_group_ids = jit.Int(2)
    assert scene.trace_refl_epc_field(v3([TX]), v3([RX]), 1, o).valid[0]


# --- Records -------------------------------------------------------------------------------

def test_option_defaults_and_properties():
    o = mivo.ReflEpcOptions()
    for name in ("expected_prim_ids", "surface_group_id", "surface_group_size",
                 "surface_group_members", "final_ignore_group_ids"):
        value = getattr(o, name)
        assert isinstance(value, jit.Int) and dr.width(value) == 0
    assert (o.surface_max_group_size, o.visibility_ignore_mode) == (0, "primitive")
    o.visibility_ignore_mode = "Surface_Group"
    assert o.visibility_ignore_mode == "Surface_Group"
    for bad in (None, b"group", 1):
        with pytest.raises(TypeError):
            o.visibility_ignore_mode = bad
    with pytest.raises(TypeError):
        o.visibility_ignore_mode = "\ud800"
    assert o.visibility_ignore_mode == "Surface_Group"

    for cls, module in ((mivo.ReflEpcFieldOptions, jit), (mivo.ReflEpcFieldOptionsAD, ad)):
        f = cls()
        assert isinstance(f, mivo.ReflEpcOptions)
        assert (f.visibility_ignore_mode, f.surface_max_group_size) == ("primitive", 0)
        for name, value in (("slot_plane_point", (0, 0, 0)), ("slot_plane_normal", (0, 0, 0)),
                            ("tx_polarization", (1, 0, 0))):
            array = getattr(f, name)
            assert isinstance(array, module.Array3f) and dr.width(array) == 1
            np.testing.assert_array_equal(np.array(array).ravel(), value)
        for name, value in (("slot_eta_r", 1), ("slot_mu_r", 1), ("slot_sigma", 0),
                            ("slot_gain", 1)):
            array = getattr(f, name)
            assert isinstance(array, module.Float) and list(array) == [value]
        assert (f.omega, f.wavelength) == (1883651584.0, 1.0)
        f.omega = 2 * np.pi * 299792458
        assert f.omega == 1883651584.0
        assert (f.return_geom, f.return_endpoints) == (False, False)
        assert (f.return_hit_points, f.return_normals, f.return_resolved_prim_ids,
                f.return_surface_group_ids) == (True, True, True, True)
        with pytest.raises(TypeError):
            f.return_geom = 1
        f.slot_eta_r = (2.0, 3.0)
        assert isinstance(f.slot_eta_r, module.Float) and list(f.slot_eta_r) == [2, 3]

    for cls in (mivo.ReflEpc, mivo.ReflEpcAD, mivo.ReflEpcField, mivo.ReflEpcFieldAD):
        with pytest.raises(TypeError, match="no constructor defined"):
            cls()


# --- Python argument handling ----------------------------------------------------------------

def test_options_position_takes_options_or_a_mask():
    meshes, tx, rx, planes = PATHS["walls, one bounce"]
    scene = build_scene(meshes)
    ray = ray_towards(tx, image_path(tx, rx, planes)[0][0])
    receiver = v3([rx])
    assert scene.trace_refl_epc(ray, receiver, 1).valid[0]
    assert scene.trace_refl_epc(ray, receiver, 1, mivo.ReflEpcOptions()).valid[0]
    assert not scene.trace_refl_epc(ray, receiver, 1, False).valid[0]
    assert scene.trace_refl_epc(ray, receiver, 1, jit.Bool(True)).valid[0]
    assert not scene.trace_refl_epc(ray, receiver, 1, mivo.ReflEpcOptions(), False).valid[0]
    # A field options record is no ReflEpcOptions here: it is tried as a mask.
    with pytest.raises(TypeError, match=r"^Scene.trace_refl_epc\(\): cannot convert argument "
                                        r"'options' \(mivo.ReflEpcFieldOptions\) to drjit.llvm.Bool.$"):
        scene.trace_refl_epc(ray, receiver, 1, mivo.ReflEpcFieldOptions())
    # A mask in the options position and an explicit active are refused.
    for active in (True, jit.Bool(True)):
        with pytest.raises(TypeError, match="'active' must not be given too"):
            scene.trace_refl_epc(ray, receiver, 1, True, active)
    with pytest.raises(TypeError):
        scene.trace_refl_epc(mivo.RayAD(v3([tx], ad), v3([(1, 0, 0)], ad)), receiver, 1)


# --- Errors --------------------------------------------------------------------------------

def test_scene_state_and_max_bounces_errors():
    ray, receiver = mivo.Ray(v3([TX]), v3([(-1, 0, 0)])), v3([RX])
    unbuilt = mivo.Scene()
    unbuilt.add_mesh(mivo.Mesh(v3(wall_x(0)[0]), i3(QUAD_FACES)))
    prefix = "Scene::trace_refl_epc(): "
    with pytest.raises(RuntimeError, match=r"^Scene::trace_refl_epc\(\): scene is not built\.$"):
        unbuilt.trace_refl_epc(ray, receiver, 1)
    scene = build_scene([wall_x(0)], dynamic=(0,))
    for mb, text in ((0, "max_bounces must be positive."),
                     (9, "max_bounces exceeds the native EPC limit.")):
        with pytest.raises(RuntimeError) as e:
            scene.trace_refl_epc(ray, receiver, mb)
        assert str(e.value) == prefix + text
    assert scene.trace_refl_epc(ray, receiver, 8).max_bounces == 8
    scene.update_mesh_vertices(0, v3(wall_x(0)[0], ad))
    with pytest.raises(RuntimeError) as e:
        scene.trace_refl_epc(ray, receiver, 1)
    assert str(e.value) == prefix + "scene has pending updates. Call Scene::sync() first."


def with_fields(**fields):
    return set_fields(mivo.ReflEpcOptions(), **fields)


@pytest.mark.parametrize("options, receiver_width, message", [
    (with_fields(), 3, "Scene::trace_refl_epc(): receiver width must be 1 or match ray count."),
    (with_fields(visibility_ignore_mode="surface group"), 1,
     "Invalid ReflEpcOptions.visibility_ignore_mode. Expected one of: 'primitive', 'surface_group'."),
    (with_fields(expected_prim_ids=jit.Int(0, 0, 0)), 1,
     "Scene::trace_refl_epc(): expected_prim_ids width must be n_rays * max_bounces."),
    (with_fields(final_ignore_group_ids=jit.Int(0, 0, 0)), 1,
     "Scene::trace_refl_epc(): final_ignore_group_ids width must be 1 or match ray count."),
    (with_fields(surface_group_id=jit.Int(0)), 1,
     "Scene::trace_refl_epc(): surface_group_id width must match triangle count."),
    (with_fields(surface_group_id=jit.Int(0, 0)), 1,
     "Scene::trace_refl_epc(): surface_group_size must be non-empty when surface groups are provided."),
    (with_fields(surface_group_id=jit.Int(0, 0), surface_group_size=jit.Int(2)), 1,
     "Scene::trace_refl_epc(): surface_max_group_size must be positive when surface groups are provided."),
    (with_fields(surface_group_id=jit.Int(0, 0), surface_group_size=jit.Int(2),
                 surface_max_group_size=2, surface_group_members=jit.Int(0)), 1,
     "Scene::trace_refl_epc(): surface_group_members must contain surface_group_size * "
     "surface_max_group_size entries."),
    (with_fields(visibility_ignore_mode="group"), 1,
     "Scene::trace_refl_epc(): visibility_ignore_mode='surface_group' requires surface group tables."),
    (with_fields(final_ignore_group_ids=jit.Int(0)), 1,
     "Scene::trace_refl_epc(): final_ignore_group_ids require visibility_ignore_mode='surface_group'."),
])
def test_option_errors(options, receiver_width, message):
    scene = build_scene([wall_x(0)])
    ray = mivo.Ray(v3([TX, TX]), v3([(-1, 0, 0), (-1, 0.1, 0)]))
    with pytest.raises(RuntimeError) as e:
        scene.trace_refl_epc(ray, v3([RX] * receiver_width), 1, options)
    assert str(e.value) == message
