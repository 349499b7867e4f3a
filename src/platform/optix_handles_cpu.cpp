// OptiX stand-in: the traversable handles that name acceleration structures
// and the records that builds leave in the callers' output buffers.
#include "platform/optix_cpu.h"

#include <drjit-core/jit.h>

#include <cstring>
#include <map>
#include <mutex>

namespace mivo {

namespace optix_cpu {

namespace {

// --- Traversable handles -----------------------------------------------------
//
// A handle is (generation << 24) | (slot + 1). Slots live in chunks that are
// never moved or freed, so resolving is a few lock-free loads, and a stale
// handle (released, compacted, foreign) resolves to null.

constexpr uint32_t kChunkBits = 12, kChunkSize = 1u << kChunkBits, kMaxChunks = 4096;

// The handle and the pointer are separate atomics. A resolver accepts the pointer only after the
// handle it loaded matches the one it was given.
struct Slot {
    std::atomic<uint64_t> handle{ 0 };
    std::atomic<Accel *> accel{ nullptr };
};

// used counts the slots ever handed out, and free_slots holds released ones for reuse, last freed
// first. generation has one counter per slot, raised on each registration.
struct HandleTable {
    std::array<std::atomic<Slot *>, kMaxChunks> chunks{};
    uint32_t used = 0;
    std::vector<uint32_t> free_slots;
    std::vector<uint64_t> generation;
    /// Owners of the registered structures (IAS instances hold further references).
    std::map<OptixTraversableHandle, std::shared_ptr<Accel>> owned;
};

// Allocated once and never freed, so it stays usable during static destruction.
HandleTable &handle_table() {
    static auto *t = new HandleTable();
    return *t;
}

// The high bits pick the chunk and the low 12 bits pick the slot. For example, index 4100 is chunk
// 1, slot 4. The result is null if that chunk was never allocated.
Slot *slot_at(uint32_t index) {
    Slot *chunk = handle_table().chunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? chunk + (index & (kChunkSize - 1)) : nullptr;
}

} // namespace

// The pointer is stored before the handle, with release ordering. A lock-free resolver that sees
// the new handle therefore also sees the new structure.
OptixTraversableHandle register_accel(std::shared_ptr<Accel> accel) {
    HandleTable &t = handle_table();
    uint32_t index;
    if (!t.free_slots.empty()) {
        index = t.free_slots.back();
        t.free_slots.pop_back();
    } else {
        index = t.used++;
        // The limit is 4096 chunks of 4096 slots each.
        if ((index >> kChunkBits) >= kMaxChunks)
            throw std::runtime_error("too many acceleration structures.");
        if (!t.chunks[index >> kChunkBits].load())
            t.chunks[index >> kChunkBits].store(new Slot[kChunkSize], std::memory_order_release);
        t.generation.push_back(0);
    }
    // For example, the first registration gets index 0 and generation 1, giving 0x1000001. Reusing
    // index 0 after a release gives 0x2000001, so the old handle no longer matches.
    uint64_t handle = (++t.generation[index] << 24) | (index + 1);
    Slot *s = slot_at(index);
    s->accel.store(accel.get(), std::memory_order_release);
    s->handle.store(handle, std::memory_order_release);
    accel->handle = handle;
    t.owned.emplace(handle, std::move(accel));
    return handle;
}

// The slot's handle and generation stay the same; only the pointer changes. Assigning into owned
// drops the table's reference to the previous structure.
void replace_accel(OptixTraversableHandle handle, std::shared_ptr<Accel> accel) {
    Slot *s = slot_at((uint32_t) (handle & 0xFFFFFF) - 1);
    accel->handle = handle;
    s->accel.store(accel.get(), std::memory_order_release);
    handle_table().owned[handle] = std::move(accel);
}

// The handle is cleared first, so resolvers stop matching it. The generation stays as it is until
// register_accel raises it on reuse.
void unregister_accel(OptixTraversableHandle handle) {
    HandleTable &t = handle_table();
    uint32_t index = (uint32_t) (handle & 0xFFFFFF) - 1;
    Slot *s = slot_at(index);
    s->handle.store(0, std::memory_order_release);
    s->accel.store(nullptr, std::memory_order_release);
    t.free_slots.push_back(index);
    t.owned.erase(handle);
}

std::shared_ptr<Accel> owned_accel(OptixTraversableHandle handle) {
    auto &owned = handle_table().owned;
    auto it = owned.find(handle);
    return it == owned.end() ? nullptr : it->second;
}

// --- The record in a caller's output buffer -----------------------------------

constexpr uint64_t kAccelRecordTag = 0x4c45434341585450ull; // "PTXACCEL"

// Reads the first 16 bytes of the buffer. A record is accepted only if the tag matches, the handle
// is live, and that structure's output_buffer is this very buffer, so a record copied into another
// buffer is rejected.
Accel *accel_in_buffer(CUdeviceptr buffer) {
    if (!buffer)
        return nullptr;
    AccelRecord record;
    std::memcpy(&record, reinterpret_cast<const void *>(buffer), sizeof(record));
    if (record.tag != kAccelRecordTag)
        return nullptr;
    Accel *accel = resolve_traversable(record.handle);
    return accel && accel->output_buffer == buffer ? accel : nullptr;
}

// Handle 0 is written with a zero tag, which accel_in_buffer rejects.
void write_record(CUdeviceptr buffer, OptixTraversableHandle handle) {
    AccelRecord record{ handle ? kAccelRecordTag : 0, handle };
    std::memcpy(reinterpret_cast<void *>(buffer), &record, sizeof(record));
}

// A buffer without a live record is left untouched.
void release_buffer(CUdeviceptr buffer) {
    if (Accel *accel = accel_in_buffer(buffer)) {
        write_record(buffer, 0);
        unregister_accel(accel->handle);
    }
}

// The sync must come before the lock. Queued work may trace, and traces take this lock shared, so
// syncing while holding it exclusively would wait on work that cannot proceed.
std::unique_lock<std::shared_mutex> exclusive_access() {
    jit_sync_all_devices();
    return std::unique_lock<std::shared_mutex>(accel_lock());
}

// Index 0 (handle 0) is rejected, and so is any chunk beyond the array, before slot_at indexes it.
// A mismatched generation makes a stale handle resolve to null.
Accel *resolve_traversable(OptixTraversableHandle handle) {
    uint32_t index = (uint32_t) (handle & 0xFFFFFF);
    if (index == 0 || ((index - 1) >> kChunkBits) >= kMaxChunks)
        return nullptr;
    Slot *s = slot_at(index - 1);
    if (!s || s->handle.load(std::memory_order_acquire) != handle)
        return nullptr;
    return s->accel.load(std::memory_order_acquire);
}

// Returns the table's own shared_ptr, so the caller becomes a co-owner.
std::shared_ptr<Accel> retain_traversable(OptixTraversableHandle handle) {
    return owned_accel(handle);
}

// Allocated once and never freed, like the handle table.
std::shared_mutex &accel_lock() {
    static auto *m = new std::shared_mutex();
    return *m;
}

} // namespace optix_cpu

// Holds exclusive access so no trace runs while the structure behind the buffer is released.
void optix_accel_release(CUdeviceptr outputBuffer) {
    auto lock = optix_cpu::exclusive_access();
    optix_cpu::release_buffer(outputBuffer);
}

} // namespace mivo
