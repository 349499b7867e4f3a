// Ray-generation programs of coherent diffraction accumulation (one thread
// per state and receiver cell); they belong to the diffraction-accumulation
// module, whose table lists them.
#pragma once

namespace mivo {

/// Traces both structures of a split scene.
void coherent_accumulation_raygen();
/// Traces the primary structure only.
void coherent_accumulation_primary_raygen();

} // namespace mivo
