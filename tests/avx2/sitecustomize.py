"""Test-only: makes every Python process that starts with this folder first on
PYTHONPATH compile and trace as an AVX2 CPU without fast gathers does (AMD
Zen 1: LLVM's znver1, Dr.Jit's vector width 8), on any host. scripts/test.sh
runs pytest a second time so on hosts with AVX-512; child processes that the
tests start inherit PYTHONPATH, and so the configuration. CMake copies this
file into <build>/avx2/, beside the library built from embree_avx2.cpp.

- Dr.Jit: jit_llvm_set_target(cpu, features, width) of libdrjit-core.so, which
  Dr.Jit 1.5 does not bind in Python, before any kernel is compiled.
- Embree: that library, loaded ahead of mivo so that mivo's rtcNewDevice binds
  to it, adds max_isa=avx2 to mivo's configuration.

A failure stops the process: Python would otherwise report an error in
sitecustomize and carry on in the host's configuration.
"""
import ctypes
import os
import sys

CPU, WIDTH = "znver1", 8
# jit_llvm_target_features() on an AMD EPYC (Zen 1) with Dr.Jit 1.5.0 and
# LLVM 19: AVX2 and FMA, no AVX-512, and no "fast-gather" tuning (LLVM then
# scalarises masked gathers, which is what this configuration is for).
FEATURES = (
    "+prfchw,-cldemote,+avx,+aes,+sahf,+pclmul,-xop,+crc32,+xsaves,-avx512fp16,-usermsr,-sm4,"
    "-egpr,+sse4.1,-avx512ifma,+xsave,+sse4.2,-tsxldtrk,-sm3,-ptwrite,-widekl,-invpcid,+64bit,"
    "+xsavec,-avx10.1-512,-avx512vpopcntdq,+cmov,-avx512vp2intersect,-avx512cd,+movbe,"
    "-avxvnniint8,-ccmp,-amx-int8,-kl,-avx10.1-256,-sha512,-avxvnni,-rtm,+adx,+avx2,-hreset,"
    "-movdiri,-serialize,-vpclmulqdq,-avx512vl,-uintr,-cf,+clflushopt,-raoint,-cmpccxadd,+bmi,"
    "-amx-tile,+sse,-gfni,-avxvnniint16,-amx-fp16,-ndd,+xsaveopt,+rdrnd,-avx512f,-amx-bf16,"
    "-avx512bf16,-avx512vnni,-push2pop2,+cx8,-avx512bw,+sse3,-pku,+fsgsbase,+clzero,-mwaitx,"
    "-lwp,+lzcnt,+sha,-movdir64b,-ppx,-wbnoinvd,-enqcmd,-avxneconvert,-tbm,-pconfig,"
    "-amx-complex,+ssse3,+cx16,+bmi2,+fma,+popcnt,-avxifma,+f16c,-avx512bitalg,-rdpru,-clwb,"
    "+mmx,+sse2,+rdseed,-avx512vbmi2,-prefetchi,-rdpid,-fma4,-avx512vbmi,-shstk,-vaes,"
    "-waitpkg,-sgx,+fxsr,-avx512dq,+sse4a")


def hold_embree_to_avx2():
    library = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libmivo_embree_avx2.so")
    ctypes.CDLL(library, mode=ctypes.RTLD_GLOBAL)


def set_llvm_target():
    import drjit
    import drjit.llvm  # noqa: F401  (initialises the LLVM backend)

    if not drjit.has_backend(drjit.JitBackend.LLVM):
        raise RuntimeError("Dr.Jit's LLVM backend is not available (source scripts/env.sh)")
    core = ctypes.CDLL(os.path.join(os.path.dirname(drjit.__file__), "libdrjit-core.so"))
    set_target = core._Z19jit_llvm_set_targetPKcS0_j
    set_target.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32]
    target_cpu, target_features = core._Z19jit_llvm_target_cpuv, core._Z24jit_llvm_target_featuresv
    target_cpu.restype = target_features.restype = ctypes.c_char_p
    vector_width = core._Z21jit_llvm_vector_widthv
    vector_width.restype = ctypes.c_uint32
    set_target(CPU.encode(), FEATURES.encode(), WIDTH)
    now = (target_cpu().decode(), (target_features() or b"").decode(), vector_width())
    if now != (CPU, FEATURES, WIDTH):
        raise RuntimeError(f"jit_llvm_set_target did not take: cpu {now[0]}, width {now[2]}")


try:
    hold_embree_to_avx2()
    set_llvm_target()
except Exception as error:  # noqa: BLE001  (any failure must stop the process)
    sys.stderr.write(f"tests/avx2/sitecustomize.py: cannot set up the AVX2 configuration: {error}\n")
    sys.stderr.flush()
    os._exit(1)
