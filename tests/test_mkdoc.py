"""The docstring collector: which declaration each header comment documents."""
import os
import re
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "scripts", "mkdoc.py")

HEADER = """\
// A plain comment documents nothing.
#pragma once
namespace mivo {

/// Flags.
enum class Flags : uint32_t {
    /// Nothing.
    None = 0,
    A = 1, ///< the first bit
    B = 2,
};

/// A record.
template <typename Float_> struct RecordData {
    using Float = Float_;
    Float plain;
    Float t = Float(1.f); ///< distance
    /// Both ends.
    Float lo, hi;
    int32_t n = 0, m = 0; ///< counts
    /// Grouped members.
    ///@{
    Float g0;
    Float g1; ///< and its own note
    ///@}
    Float after_group;
    /// Valid lanes.
    Bool is_valid() const { return t > 0; }
    DRJIT_STRUCT(RecordData, plain, t, lo, hi, n, m, g0, g1, after_group)
};

class Scene {
public:
    // Not documented.
    Scene(const Scene &) = delete;
    /// First form.
    template <bool Detached>
    ResultData<FloatT<Detached>>
    query(const Array3f &p) const;
    /// Second form.
    int query(int k) const;
    int undocumented() const;
};

} // namespace mivo
"""

EXPECTED = {
    "Flags": "Flags.",
    "Flags::None": "Nothing.",
    "Flags::A": "the first bit",
    "RecordData": "A record.",
    "RecordData::t": "distance",
    "RecordData::lo": "Both ends.",
    "RecordData::hi": "Both ends.",
    "RecordData::n": "counts",
    "RecordData::m": "counts",
    "RecordData::g0": "Grouped members.",
    "RecordData::g1": "Grouped members.\nand its own note",
    "RecordData::is_valid": "Valid lanes.",
    "Scene::query": "First form.\n\nSecond form.",
}


@pytest.fixture(scope="module")
def collected(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mkdoc")
    header, output = folder / "fixture.h", folder / "docs.h"
    header.write_text(HEADER)
    subprocess.run([sys.executable, SCRIPT, str(output), str(header)], check=True)
    entries = re.findall(r'\{ "([^"]*)", R"mivodoc\((.*?)\)mivodoc" \}', output.read_text(),
                         re.S)
    return dict(entries)


def test_each_comment_documents_its_own_declarations(collected):
    assert collected == EXPECTED


# Comments of private and protected declarations are for the code: a private overload's
# comment must not join the public one's docstring.
ACCESS_HEADER = """\
class Scene {
    /// Private before any label.
    int m_count;
public:
    /// Public form.
    explicit Scene(int n);
private:
    /// Private form.
    explicit Scene(float x);
    /// Private nested record.
    struct Hidden {
        /// Its field.
        int field;
    };
protected:
    /// Protected helper.
    void helper();
public:
    /// Public again.
    void query();
};

/// A record.
struct Record {
    /// Public by default.
    int a;
};
"""


def test_private_and_protected_declarations_document_nothing(tmp_path):
    header, output = tmp_path / "access.h", tmp_path / "docs.h"
    header.write_text(ACCESS_HEADER)
    subprocess.run([sys.executable, SCRIPT, str(output), str(header)], check=True)
    entries = re.findall(r'\{ "([^"]*)", R"mivodoc\((.*?)\)mivodoc" \}', output.read_text(),
                         re.S)
    assert dict(entries) == {"Scene::Scene": "Public form.", "Scene::query": "Public again.",
                             "Record": "A record.", "Record::a": "Public by default."}
