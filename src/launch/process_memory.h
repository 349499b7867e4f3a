// The memory limits a process runs under besides the machine's memory: what
// its address-space limit leaves, and the memory limit of its cgroup.
#pragma once

#include <cstdint>
#include <filesystem>

namespace mivo {

/// What the soft address-space limit (RLIMIT_AS) leaves beyond what the
/// process has mapped now; the largest value when there is no limit.
uint64_t address_space_left();

/// The smallest memory limit set on the process's cgroup or an ancestor within
/// its mount: cgroup v2 `memory.max`, v1 `memory.limit_in_bytes`. The largest
/// value where none is set ("max", v1's unlimited) or the files cannot be read.
/// `/proc/self` and the mount points are read under `root` ("/" for this
/// system).
uint64_t cgroup_memory_limit(const std::filesystem::path &root);

} // namespace mivo
