# Environment for running mivo: where Dr.Jit finds the LLVM library.
# Sourced by the scripts that run examples and tests.
if [ -z "${DRJIT_LIBLLVM_PATH:-}" ]; then
    for lib in /usr/lib/x86_64-linux-gnu/libLLVM-16.so.1 /usr/lib/*/libLLVM-16.so.1; do
        if [ -e "$lib" ]; then export DRJIT_LIBLLVM_PATH="$lib"; break; fi
    done
fi
