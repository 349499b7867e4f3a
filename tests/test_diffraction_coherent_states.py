"""Coherent transmitter states against closed forms, the higher-order candidate
search, and what every coherent method checks, how it picks its flavour and what
its results survive."""
import gc
import re

import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from coherent_util import (HALF_PLANE, HALF_PLANE_EDGE, K, N0, ORIGIN, PLATE_A, TX, Z, c1,
                           coherent_edges, conductor, cplx, line_grid, no_pairs, options, plate,
                           polar, probe, two_edge_case, utd_state, v1)
from geometry_util import matrix, scene_of
from test_diffraction_accumulation import make_material, make_states, replace, run_sequence, setter


# --- Transmitter states -------------------------------------------------------------------------

def test_states_only_for_edges_the_transmitter_sees():
    """Kept: a visible edge, one whose zero direction becomes z, and (with its ignore
    list) one behind a blocker. Dropped: the blocked edge without the list, a
    transmitter behind both faces, a zero line length, an inactive edge."""
    blocker = plate(-6, -2, -1, 1, y=1.0)
    case = scene_of(HALF_PLANE, blocker)
    tx = np.array([-4.0, 3.0, 0.0])
    hidden = np.array([-4.0, -1.0, 0.0])
    rows = [HALF_PLANE_EDGE,                                            # 0 kept
            (hidden, Z, N0, -N0, 2.0, -1.0, 1.0, 2, 3),                  # 1 blocked
            ((0, 0, 5), Z, -N0, -N0, 1.5, -1.0, 1.0, 0, 0),              # 2 behind both faces
            ((0, 0, 3), Z, N0, -N0, 2.0, 1.0, 1.0, 0, 0),                # 3 no line length
            ((0, 0, 2), Z, N0, -N0, 2.0, -1.0, 1.0, 0, 0),               # 4 inactive
            ((0, 0, -4), (0, 0, 0), N0, -N0, 2.0, -1.0, 1.0, -1, 99)]    # 5 kept
    material = conductor(4, valid=[True, True, False, True])
    material.eta_r = jit.Float([2.0, 3.0, 4.0, 5.0])
    o = options(tx_pol_x=0.2, tx_pol_y=0.1, tx_pol_z=1.0)
    active = jit.Bool([True, True, True, True, False, True])
    states = case.scene.build_dfr_coherent_tx_states(coherent_edges(rows), v1(tx), material, o,
                                                     active)
    assert states.count == 2 and list(np.array(states.edge_index)) == [0, 5]
    # Ignoring the blocker's two triangles makes edge 1 visible.
    ignore = np.full((6, 2), -1, np.int32)
    ignore[1] = (2, 3)
    listed = case.scene.build_dfr_coherent_tx_states(coherent_edges(rows, ignore=ignore, ignore_k=2),
                                                     v1(tx), material, o, active)
    assert list(np.array(listed.edge_index)) == [0, 1, 5]

    # Closed forms of the kept states.
    p = np.array([ORIGIN, (0, 0, -4)])
    d = p - tx
    r = np.linalg.norm(d, axis=1)
    k_in = d / r[:, None]
    amplitude = np.exp(-1j * K * r) / (2 * K * r)
    assert np.allclose(cplx(states.incident_field), amplitude, rtol=1e-4, atol=0)
    assert np.allclose(np.array(states.incident_basis_k).T, k_in, atol=1e-6)
    assert np.allclose(np.array(states.edge_dir).T, [Z, Z]) and np.allclose(states.path_length_prefix, r)
    pol = np.array([0.2, 0.1, 1.0])
    e = pol - (k_in @ pol)[:, None] * k_in
    e /= np.linalg.norm(e, axis=1)[:, None]
    u, v = np.array(states.incident_basis_u).T, np.array(states.incident_basis_v).T
    across = Z - (k_in @ Z)[:, None] * k_in  # the edge direction across the incidence
    assert np.allclose(u, across / np.linalg.norm(across, axis=1)[:, None], atol=1e-6)
    assert np.allclose(v, np.cross(k_in, u), atol=1e-6)
    for name, axis in (("incident_jones_u", u), ("incident_jones_v", v)):
        expected = amplitude * np.einsum("ij,ij->i", e, axis)
        assert np.allclose(cplx(getattr(states, name)), expected, rtol=1e-4, atol=1e-7)
    vector = np.stack([cplx(getattr(states, f"incident_vector_{c}")) for c in "xyz"], 1)
    assert np.allclose(vector, amplitude[:, None] * e, rtol=1e-4, atol=1e-7)
    # Face materials: triangle 1 (valid); -1, 99 out of range give the defaults.
    assert list(np.array(states.face0_eta_r)) == [3.0, 1.0]
    assert list(np.array(states.face1_use_fresnel)) == [1.0, 0.0]
    assert list(np.array(states.face1_sigma)) == [1e8, 0.0]
    # Edge 1 lies between triangle 2 (not valid: the defaults) and triangle 3.
    assert list(np.array(listed.face0_eta_r)) == [3.0, 1.0, 1.0]
    assert list(np.array(listed.face0_use_fresnel)) == [1.0, 0.0, 0.0]
    assert list(np.array(listed.face1_eta_r)) == [3.0, 5.0, 1.0]
    ones = lambda name: cplx(getattr(states, name))
    assert (ones("face0_operator_m00") == -1).all() and (ones("face1_operator_m01") == 0).all()
    assert (np.array(states.select_stationary_point) == 1).all() and (np.array(states.order) == 1).all()
    assert np.allclose(np.array(states.source_pos).T, [tx, tx])
    assert len(states.approximation_mode_code) == 2 and not np.array(states.owner_code).any()


def test_builder_without_kept_edges_and_transmitters_per_edge():
    case = scene_of(HALF_PLANE)
    edges = coherent_edges([HALF_PLANE_EDGE, HALF_PLANE_EDGE])
    two = v1([polar(2.0, 60.0), polar(2.0, 120.0)])
    states = case.scene.build_dfr_coherent_tx_states(edges, two, conductor(2), options())
    assert np.allclose(np.array(states.source_pos).T, [polar(2.0, 60.0), polar(2.0, 120.0)])
    none = case.scene.build_dfr_coherent_tx_states(edges, v1(polar(2.0, 60.0)), conductor(2),
                                                   options(), jit.Bool(False))
    assert none.count == 0
    empty = mivo.DfrCoherentEdge()  # count 0: nothing else is checked
    assert case.scene.build_dfr_coherent_tx_states(empty, jit.Array3f(), mivo.DfrMaterial(),
                                                   options()).count == 0


# --- Higher-order candidates ---------------------------------------------------------------------

def test_candidates_of_a_two_edge_scene_name_the_second_edge():
    """Of the 18 probes, the forward row offset by +R V crosses B (three repeated pairs);
    the others find A, the state's own edge, or edges that are no candidates."""
    scene, states, edges, mapping = two_edge_case()
    pairs = probe(scene, states, edges, mapping)
    assert pairs.count == 3 and pairs.visibility_filtered == 0
    assert list(np.array(pairs.prev_index)) == [0, 0, 0]
    assert list(np.array(pairs.edge_index)) == [1, 1, 1]
    # The radius follows the source distance 4.24 times the scale within [min, max].
    o = options(higher_probe_radius_scale=2.0 / np.linalg.norm(TX), higher_probe_radius_min=0.0,
                higher_probe_radius_max=10.0)
    assert scene.build_dfr_coherent_higher_candidates(states, edges, jit.Int(mapping), o).count == 3
    # Map entries at or beyond the candidate count, or negative, name no candidate; an
    # inactive state probes nothing.
    for entry in (2, 7, -1):
        other = mapping.copy()
        other[mapping == 1] = entry
        assert no_pairs(probe(scene, states, edges, other))
    assert no_pairs(probe(scene, states, edges, mapping, active=False))
    # No states or no edges: the empty result before any other check.
    assert no_pairs(scene.build_dfr_coherent_higher_candidates(
        mivo.DfrCoherentUtdStates(), edges, jit.Int(), options()))


def test_candidate_visibility_filter():
    """Between the edge points; the faces of both edges are skipped, a wall blocks."""
    scene, states, edges, mapping = two_edge_case()
    assert probe(scene, states, edges, mapping, higher_filter_visibility=True).count == 3
    wall = plate(-3, 2, -4, 4, y=0.0)
    wall = (wall[0][:, [1, 0, 2]] + np.float32([-2, 0, 0]), wall[1])  # the plane x = -2
    scene, states, edges, mapping = two_edge_case(wall)
    assert probe(scene, states, edges, mapping).count == 3
    assert no_pairs(probe(scene, states, edges, mapping, higher_filter_visibility=True), 1)


# --- Validation, flavours and lifetimes -------------------------------------------------------

def utd_args():
    return dict(states=utd_state(2.0, polar(2.0, 60.0)), grid=line_grid(-4, 4, -2, 4),
                options=options(), active=jit.Bool(True))


GRID_STEPS = [
    (setter("grid", axis=3), "grid.axis must be 0, 1, or 2."),
    (setter("grid", resolution0=0), "grid resolution must be positive."),
    (setter("grid", coord1_max=-5.0), "grid bounds must be ordered."),
]
OPTION_STEPS = [
    (setter("options", max_order=2), "only max_order == 1 is supported."),
    (setter("options", receiver_model=1), "only matched isotropic receivers are supported."),
    (setter("states", count=0), "invalid state count."),
]
UTD_STEPS = GRID_STEPS + [
    (setter("options", wavelength=0.0), "wavelength must be positive."),
    (setter("options", k=0.0), "k must be positive."),
] + OPTION_STEPS + [
    (setter("states", count=2), "full UTD state fields must cover state count."),
    (setter("grid", resolution0=2 ** 16, resolution1=2 ** 16), "invalid launch count."),
    (replace("active", jit.Bool([True, False, True])),
     "active width must be 1 or match state count."),
]


def plain_args():
    states = make_states([(0, 0, -2)], (0, 0, 1), 0.0, 4.0, (1.0, 2.0, 0.5), prims=(1, 1))
    return dict(states=states, grid=line_grid(-4, 4, -2, 4), material=make_material([1.0, 1.0]),
                options=options(), active=jit.Bool(True))


PLAIN_STEPS = GRID_STEPS + [
    (setter("grid", cell_area=0.0), "grid.cell_area must be positive."),
    (setter("options", wavelength=float("nan")), "wavelength must be positive."),
] + OPTION_STEPS + [
    (setter("states", count=2), "state fields must cover state count."),
    (setter("material", eta_r=jit.Float()), "material payload must not be empty."),
    (setter("material", mu_r=jit.Float([1.0])), "material payload fields must have matching widths."),
    (setter("grid", resolution0=2 ** 16, resolution1=2 ** 16), "invalid launch count."),
    (replace("active", jit.Bool([True, False])), "active width must be 1 or match state count."),
]


def builder_args():
    edges = coherent_edges([HALF_PLANE_EDGE, HALF_PLANE_EDGE])
    return dict(edges=edges, tx=v1(polar(2.0, 60.0)), material=conductor(2), options=options(),
                active=jit.Bool(True))


BUILDER_STEPS = [
    (setter("options", wavelength=-1.0), "wavelength must be positive."),
    (setter("options", k=float("nan")), "k must be positive."),
    (setter("edges", count=-1), "invalid edge count."),
    (setter("edges", count=3), "edge fields must cover edge count."),
    (setter("material", eta_r=jit.Float()), "material payload must not be empty."),
    (setter("material", valid=jit.Bool([True])), "material payload fields must have matching widths."),
    (setter("edges", ignore_prim_ids=jit.Int([1, 2]), ignore_k=0),
     "ignore_k must be positive when ignore_prim_ids is provided."),
    (setter("edges", ignore_prim_ids=jit.Int([1, 2, 3]), ignore_k=1),
     "ignore_prim_ids width must equal edge count * ignore_k."),
    (replace("tx", jit.Array3f([1.0, 1.0, 1.0], [1.0], [0.0])),
     "tx_position width must be 1 or match edge count."),
    (replace("active", jit.Bool([True, False, True])), "active width must be 1 or match edge count."),
]


def candidate_args():
    state = utd_state(2.0, polar(2.0, 60.0))
    return dict(states=state, edges=coherent_edges([HALF_PLANE_EDGE]), map=jit.Int([0, -1, -1]),
                options=options(higher_filter_visibility=True), active=jit.Bool(True))


CANDIDATE_STEPS = [
    (setter("options", higher_probe_radius_scale=0.0), "probe radius scale must be positive."),
    (setter("options", higher_probe_radius_min=5.0), "probe radius bounds must be ordered."),
    (setter("edges", count=-1), "invalid state or edge count."),
    (setter("states", count=2), "previous state fields must cover state count."),
    (replace("map", jit.Int()), "global-to-local edge index map must not be empty."),
    (replace("active", jit.Bool([True, False, True])),
     "active width must be 1 or match previous state count."),
    (setter("states", adjacent_face1=jit.Int()),
     "visibility filtering requires edge positions and adjacent faces."),
]


def test_validation_runs_in_order():
    scene = scene_of(HALF_PLANE).scene
    run_sequence(lambda a: scene.accum_dfr_coherent_direct(a["states"], a["grid"], None,
                                                           a["options"], a["active"]),
                 utd_args, UTD_STEPS, "Scene::accum_dfr_coherent_direct(): ")
    run_sequence(lambda a: scene.accum_dfr_coherent_direct(a["states"], a["grid"], a["material"],
                                                           a["options"], a["active"]),
                 plain_args, PLAIN_STEPS, "Scene::accum_dfr_coherent_direct(): ")
    run_sequence(lambda a: scene.build_dfr_coherent_tx_states(a["edges"], a["tx"], a["material"],
                                                              a["options"], a["active"]),
                 builder_args, BUILDER_STEPS, "Scene::build_dfr_coherent_tx_states(): ")
    run_sequence(lambda a: scene.build_dfr_coherent_higher_candidates(
        a["states"], a["edges"], a["map"], a["options"], a["active"]),
                 candidate_args, CANDIDATE_STEPS, "Scene::build_dfr_coherent_higher_candidates(): ")


def widened(record, n=2):
    """The record with every array field repeated to n lanes."""
    for name in dir(record):
        value = getattr(record, name)
        if isinstance(value, (jit.Float, jit.Int)):
            setattr(record, name, type(value)(np.repeat(np.array(value), n)))
        elif isinstance(value, jit.Array3f):
            setattr(record, name, jit.Array3f(np.repeat(np.array(value), n, axis=1)))
        elif isinstance(value, jit.Complex2f):
            setattr(record, name, c1(np.repeat(cplx(value), n)))
    record.count = n
    return record


NARROW_Z = jit.Array3f([0, 0], [0, 0], [1])


@pytest.mark.parametrize("method, field, value, message", [
    ("utd", "incident_basis_v", NARROW_Z, "full UTD state fields must cover state count."),
    ("utd", "incident_jones_u", jit.Complex2f(jit.Float([1, 1]), jit.Float([0])),
     "full UTD state fields must cover state count."),
    ("plain", "src", NARROW_Z, "state fields must cover state count."),
    ("builder", "n_face_n", NARROW_Z, "edge fields must cover edge count."),
    ("candidates", "incident_basis_k", NARROW_Z, "previous state fields must cover state count."),
    ("filter", "edge_pos", NARROW_Z, "visibility filtering requires edge positions and adjacent faces."),
])
def test_every_component_is_width_checked(method, field, value, message):
    """A vector narrower in z only, or a complex value narrower in its imaginary part."""
    scene = scene_of(HALF_PLANE).scene
    grid, o = line_grid(-4, 4, -2, 4), options(higher_filter_visibility=True)
    utd = widened(utd_state(2.0, polar(2.0, 60.0)))
    plain = widened(make_states([(0, 0, -2)], (0, 0, 1), 0.0, 4.0, (1.0, 2.0, 0.5), prims=(1, 1)))
    edges = coherent_edges([HALF_PLANE_EDGE] * 2)
    target, call = {
        "utd": (utd, lambda: scene.accum_dfr_coherent_direct(utd, grid, None, o)),
        "plain": (plain, lambda: scene.accum_dfr_coherent_direct(plain, grid,
                                                                 make_material([1.0, 1.0]), o)),
        "builder": (edges, lambda: scene.build_dfr_coherent_tx_states(edges, v1(TX), conductor(2), o)),
        "candidates": (utd, lambda: scene.build_dfr_coherent_higher_candidates(
            utd, edges, jit.Int([0, 1, -1]), o)),
        "filter": (edges, lambda: scene.build_dfr_coherent_higher_candidates(
            utd, edges, jit.Int([0, 1, -1]), o)),
    }[method]
    call()
    setattr(target, field, value)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        call()


def coherent_calls(module=jit):
    """Every coherent method with valid arguments of one flavour, as (name, call)."""
    utd = utd_state(2.0, polar(2.0, 60.0), module=module)
    plain = make_states([(0, 0, -2)], (0, 0, 1), 0.0, 4.0, (1.0, 2.0, 0.5), module=module)
    material = make_material([1.0, 1.0], module=module)
    edges = coherent_edges([HALF_PLANE_EDGE], module=module)
    grid = line_grid(-4, 4, -2, 4)
    return [("accum_dfr_coherent_direct", lambda s, o: s.accum_dfr_coherent_direct(utd, grid, None, o)),
            ("accum_dfr_coherent_direct",
             lambda s, o: s.accum_dfr_coherent_direct(plain, grid, material, o)),
            ("build_dfr_coherent_tx_states",
             lambda s, o: s.build_dfr_coherent_tx_states(edges, v1(TX, module), material, o)),
            ("build_dfr_coherent_higher_candidates",
             lambda s, o: s.build_dfr_coherent_higher_candidates(utd, edges, module.Int([0]), o))]


def test_scene_checks_come_first_and_the_differentiable_flavour_refuses(module):
    unbuilt = mivo.Scene()
    unbuilt.add_mesh(mivo.Mesh(v1(HALF_PLANE[0]), jit.Array3i(HALF_PLANE[1].T.copy())))
    pending = scene_of(HALF_PLANE, plate(5, 6, 0, 1, y=3.0), dynamic=(1,)).scene
    pending.set_mesh_transform(1, ad.Matrix4f(matrix(0.1).astype(np.float32)))
    bad = options(wavelength=0.0, higher_probe_radius_scale=0.0)
    ready = scene_of(HALF_PLANE).scene
    for name, call in coherent_calls(module):
        for scene, sentence in ((unbuilt, "scene is not built."),
                                (pending, "scene has pending updates. Call Scene::sync() first.")):
            with pytest.raises(RuntimeError, match="^" + re.escape(f"Scene::{name}(): {sentence}")):
                call(scene, bad)
        if module is ad:
            # The differentiable flavour checks its scene and options, then refuses.
            with pytest.raises(RuntimeError, match=r"must be positive\.$"):
                call(ready, bad)
            with pytest.raises(RuntimeError, match="^" + re.escape(
                    f"Scene::{name}(): AD inputs are not supported yet.")):
                call(ready, options())


def test_dispatch_by_record_class():
    scene = scene_of(HALF_PLANE).scene
    utd = utd_state(2.0, polar(2.0, 60.0))
    edges_ad = coherent_edges([HALF_PLANE_EDGE], module=ad)
    with pytest.raises(TypeError):  # a mixed pair declines
        scene.build_dfr_coherent_higher_candidates(utd, edges_ad, jit.Int([0]))
    with pytest.raises(TypeError):
        scene.accum_dfr_coherent_direct(None, line_grid(-4, 4, -2, 4), None)
    # Plain states need a material of their flavour.
    with pytest.raises(TypeError, match=r"cannot convert argument 'material'"):
        scene.accum_dfr_coherent_direct(make_states([(0, 0, -2)], (0, 0, 1), 0.0, 4.0, (1, 2, 0)),
                                        line_grid(-4, 4, -2, 4), make_material([1.0], module=ad))


def test_results_outlive_scene_changes():
    """Lazy states, candidates and fields read after a sync, a rebuild and the scene's
    deletion."""
    far = plate(20, 21, 0, 1, y=20.0)
    o = options(tx_pol_z=1.0)

    def queries():
        scene, states, edges, mapping = two_edge_case(far, dynamic=(2,))
        pairs = probe(scene, states, edges, mapping)
        built = scene.build_dfr_coherent_tx_states(edges, v1(TX), conductor(8), o)
        field = scene.accum_dfr_coherent_direct(built, line_grid(-4, 4, -2, 4), None, o)
        return scene, (pairs.edge_index, built.incident_jones_v, field.direct_field_z)

    _, results = queries()
    expected = [np.array(x) for x in results]
    scene, results = queries()
    scene.set_mesh_transform(2, ad.Matrix4f(matrix(0.0, translation=(-20, -20, 0)).astype(np.float32)))
    scene.sync()
    scene.add_mesh(mivo.Mesh(v1(PLATE_A[0] * 0.5), jit.Array3i(PLATE_A[1].T.copy())))
    scene.build()
    del scene
    gc.collect()
    for got, want in zip(results, expected):
        assert np.array_equal(np.array(got), want)


def test_launches_and_audit_stages():
    """One launch per accumulation under accum_dfr; the builders count their visibility
    launches under the caller's stage."""
    scene, states, edges, mapping = two_edge_case()

    def launches(call):
        mivo.native_launch_audit_clear()
        call()
        audit = mivo.native_launch_audit()
        return audit["accum_dfr"]["optix_launch"], audit["unknown"]["optix_launch"]

    grid = line_grid(-4, 4, -2, 4)
    assert launches(lambda: scene.accum_dfr_coherent_direct(states, grid, None, options())) == (1, 0)
    assert launches(lambda: scene.build_dfr_coherent_tx_states(edges, v1(TX), conductor(8),
                                                               options())) == (0, 1)
    plain = launches(lambda: probe(scene, states, edges, mapping))
    filtered = launches(lambda: probe(scene, states, edges, mapping, higher_filter_visibility=True))
    assert plain[0] == filtered[0] == 0 and filtered[1] == plain[1] + 1
