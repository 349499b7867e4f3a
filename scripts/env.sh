# Environment for running mivo: the LLVM library that Dr.Jit's LLVM backend
# uses. LLVM 19 is chosen because LLVM 15 and 16 cannot compile Dr.Jit's
# floating-point minimum and maximum (the kernel aborts the process).
# Sourced by the scripts that run examples and tests.
if [ -z "${DRJIT_LIBLLVM_PATH:-}" ]; then
    for lib in /usr/lib/*/libLLVM.so.19.1 /usr/lib/*/libLLVM-19.so; do
        if [ -e "$lib" ]; then export DRJIT_LIBLLVM_PATH="$lib"; break; fi
    done
fi
