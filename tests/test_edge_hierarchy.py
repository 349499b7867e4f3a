"""The "drjit" and "hybrid" edge backends: build, sync with refit and masks,
statistics, and the MIVO_EDGE_BVH_* settings."""
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import CUBE, i3, matrix, random_soup, run_python, transform_points, v3


def root_area(points):
    """Surface area of the box around `points` (N, 3), the root box of their edges."""
    d = points.max(axis=0) - points.min(axis=0)
    return 2 * (d[0] * d[1] + d[0] * d[2] + d[1] * d[2])


def stats_tuple(stats):
    return (stats.primitive_count, stats.node_count, stats.internal_node_count,
            stats.leaf_node_count, stats.max_height, stats.refit_level_count,
            stats.min_leaf_size, stats.max_leaf_size, stats.avg_leaf_size,
            stats.root_surface_area, stats.internal_surface_area_sum,
            stats.sibling_overlap_surface_area_sum, tuple(stats.leaf_size_histogram))


class EdgeScene:
    """A static cube and a dynamic random soup, with their world vertices in numpy."""

    def __init__(self, backend, triangles=300, seed=1):
        rng = np.random.default_rng(seed)
        self.soup = random_soup(rng, triangles, scale=2.0)
        self.cube = transform_points(matrix(0.3, 1.5, (3, 0, 0)), CUBE[0])
        self.scene = mivo.Scene(backend)
        self.scene.add_mesh(mivo.Mesh(v3(self.cube), i3(CUBE[1])))
        self.scene.add_mesh(mivo.Mesh(v3(self.soup[0]), i3(self.soup[1])), dynamic=True)
        self.scene.build()
        self.left = np.eye(4)

    def points(self):
        return np.concatenate([self.cube, transform_points(self.left, self.soup[0])])

    def move_and_deform(self, m, scale):
        self.soup = (self.soup[0] * np.float32(scale), self.soup[1])
        self.scene.update_mesh_vertices(1, v3(self.soup[0], ad))
        self.scene.set_mesh_transform(1, ad.Matrix4f(m.astype(np.float32)))
        self.left = m


def check_stats(stats, scene):
    """The statistics of a hierarchy against what the scene's edges imply."""
    assert stats.primitive_count == scene.scene.edge_info().start.x.shape[0]
    histogram = np.array(stats.leaf_size_histogram)
    assert len(histogram) == 5 and histogram[0] == 0
    assert histogram.sum() == stats.leaf_node_count
    assert (np.arange(5) * histogram).sum() == stats.primitive_count
    assert stats.node_count == stats.leaf_node_count + stats.internal_node_count
    assert stats.leaf_node_count == stats.internal_node_count + 1
    assert stats.max_height == stats.refit_level_count <= 63
    assert stats.avg_leaf_size == pytest.approx(stats.primitive_count / stats.leaf_node_count)
    assert stats.root_surface_area == pytest.approx(root_area(scene.points()), rel=1e-5)
    assert stats.internal_surface_area_sum >= stats.root_surface_area
    assert stats.normalized_sibling_overlap == pytest.approx(
        stats.sibling_overlap_surface_area_sum / stats.internal_surface_area_sum)


@pytest.mark.parametrize("word,expected", [("drjit", "drjit"), ("Dr_Jit", "drjit"),
                                           ("SOFTWARE", "drjit"), ("hybrid", "hybrid"),
                                           ("mixed", "hybrid"), ("Optix_Ray", "hybrid"),
                                           ("ray_optix", "hybrid")])
def test_hierarchy_backends_build_and_report_their_hierarchy(word, expected):
    case = EdgeScene(word)
    assert case.scene.edge_bvh_backend == expected
    assert case.scene.is_ready()
    stats = case.scene.edge_bvh_stats()
    check_stats(stats, case)
    # Both backends build the same hierarchy; the OptiX one reports one flat node.
    assert stats_tuple(stats) == stats_tuple(EdgeScene("drjit").scene.edge_bvh_stats())
    assert EdgeScene("optix").scene.edge_bvh_stats().node_count == 1


@pytest.mark.parametrize("backend", ["drjit", "hybrid"])
def test_sync_refits_moved_and_deformed_edges(backend):
    case = EdgeScene(backend)
    before = case.scene.edge_bvh_stats()
    case.move_and_deform(matrix(0.7, 1.3, (0.5, -2, 1)), 1.5)
    with pytest.raises(RuntimeError, match="pending updates"):
        case.scene.edge_bvh_stats()
    case.scene.sync()
    assert case.scene.last_sync_profile.updated_edges > 0
    after = case.scene.edge_bvh_stats()
    check_stats(after, case)
    # A refit keeps the topology.
    assert stats_tuple(after)[:9] == stats_tuple(before)[:9]
    assert after.root_surface_area != before.root_surface_area

    # A mask reaches the hierarchy at sync and leaves its boxes alone.
    mask = np.ones(after.primitive_count, bool)
    mask[::3] = False
    case.scene.set_edge_mask(jit.Bool(mask))
    case.scene.sync()
    assert case.scene.is_ready()
    assert stats_tuple(case.scene.edge_bvh_stats()) == stats_tuple(after)


REFIT_SCRIPT = """
import os
import numpy as np
from test_edge_hierarchy import EdgeScene, stats_tuple
from geometry_util import matrix, transform_points
case = EdgeScene("drjit", triangles=400)
case.move_and_deform(matrix(0.2, 0.8, (1, 1, 0)), 0.5)
try:
    case.scene.sync()
    print("synced")
except RuntimeError as e:
    print(e)
    print(case.scene.has_pending_updates())
    os.environ["MIVO_EDGE_BVH_REFIT_STRATEGY"] = "full"
    case.scene.sync()
stats = case.scene.edge_bvh_stats()
print(repr(stats_tuple(stats)))
print(abs(stats.root_surface_area / {area_of}(case.points()) - 1) < 1e-5)
"""


def run_refit(strategy):
    script = REFIT_SCRIPT.format(area_of="__import__('test_edge_hierarchy').root_area")
    result = run_python(script, MIVO_EDGE_BVH_REFIT_STRATEGY=strategy)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_refit_strategies_agree_and_an_invalid_one_is_refused_before_any_box_changes():
    full = run_refit("full")
    assert full[0] == "synced" and full[-1] == "True"
    assert run_refit("Dirty-Ancestors") == full
    refused = run_refit("lazy")
    assert refused[:2] == [
        "Invalid MIVO_EDGE_BVH_REFIT_STRATEGY. Expected one of: auto, full, dirty_ancestors.",
        "True"]
    # The retried sync refits everything from the untouched hierarchy.
    assert refused[2:] == full[1:]


SETTING_SCRIPT = """
import os
from test_edge_hierarchy import EdgeScene, stats_tuple
import mivo
for value in {values!r}:
    os.environ[{name!r}] = value
    try:
        case = EdgeScene("drjit")
        print(repr(stats_tuple(case.scene.edge_bvh_stats())))
    except RuntimeError as e:
        print(e)
"""


@pytest.mark.parametrize("name,words,prefix", [
    ("MIVO_EDGE_BVH_POST_BUILD_STRATEGY", "none, hybrid_top_level_sah, gpu_treelet", ""),
    ("MIVO_EDGE_BVH_BUILD_STREAM_MODE", "serial, overlap", "build_edge_lbvh_gpu(): "),
    ("MIVO_EDGE_BVH_FINALIZE_MODE", "atomic, level_by_level", "build_edge_lbvh_gpu(): "),
    ("MIVO_EDGE_BVH_TREELET_SCHEDULE_MODE", "per_level_uploads, flat_levels",
     "build_edge_lbvh_gpu(): "),
    ("MIVO_EDGE_BVH_NODE_LAYOUT_MODE", "scalar_arrays, packed", ""),
    ("MIVO_EDGE_BVH_COMPACTION_MODE", "host_upload_raw, host_upload_exact, gpu_emit", ""),
])
def test_build_settings_refuse_other_words_and_are_read_again(name, words, prefix):
    reference = repr(stats_tuple(EdgeScene("drjit").scene.edge_bvh_stats()))
    # Refused: a space, a word with a trailing underscore or a hyphen inside a
    # word; accepted after that: the last word in capitals with hyphens.
    last = words.split(", ")[-1].upper().replace("_", "-")
    values = [" " + words.split(", ")[0], words.split(", ")[-1] + "_", last, "none"]
    result = run_python(SETTING_SCRIPT.format(values=values, name=name))
    assert result.returncode == 0, result.stderr
    message = f"{prefix}Invalid {name}. Expected one of: {words}."
    # Below the post-build threshold every accepted mode builds the same hierarchy;
    # once read, a value holds for the process.
    assert result.stdout.splitlines() == [message, message, reference, reference]


def test_gpu_compaction_with_the_hybrid_top_level_is_refused():
    script = """
    from test_edge_hierarchy import EdgeScene
    import mivo
    try:
        EdgeScene("hybrid")
    except RuntimeError as e:
        print(e)
    s = mivo.Scene("drjit")
    print(s.is_ready())
    """
    result = run_python(script, MIVO_EDGE_BVH_COMPACTION_MODE="gpu-emit",
                        MIVO_EDGE_BVH_POST_BUILD_STRATEGY="Hybrid_Top_Level_SAH")
    assert result.stdout.splitlines() == [
        "SceneEdge::build(): GPU compaction is incompatible with the HybridTopLevelSAH path. "
        "Choose host_upload_raw or host_upload_exact for a clean benchmark.", "False"], \
        result.stderr


def test_a_failed_hierarchy_build_leaves_the_scene_unbuilt():
    script = """
    import mivo
    from test_edge_hierarchy import EdgeScene
    from geometry_util import v3, i3, CUBE
    scene = mivo.Scene("hybrid")
    scene.add_mesh(mivo.Mesh(v3(CUBE[0]), i3(CUBE[1])))
    for attempt in range(2):
        try:
            scene.build()
        except RuntimeError as e:
            print(e)
        print(scene.is_ready())
        try:
            scene.edge_bvh_stats()
        except RuntimeError as e:
            print(e)
    """
    result = run_python(script, MIVO_EDGE_BVH_NODE_LAYOUT_MODE="packed_")
    message = "Invalid MIVO_EDGE_BVH_NODE_LAYOUT_MODE. Expected one of: scalar_arrays, packed."
    refused = "Scene::edge_bvh_stats(): scene is not built."
    assert result.stdout.splitlines() == [message, "False", refused] * 2, result.stderr
