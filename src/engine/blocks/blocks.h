#pragma once
// The block library: every block type of the service, registered in one fixed sequence. Blocks
// read the time and set their timers through the runtime, which tests move with a ManualClock.

namespace dororiruvi::engine {
class BlockTypes;
}

namespace dororiruvi::blocks {

// Registers every block type, family by family in the order of their files, so each type gets the
// same catalogue position on every start. Call once at process start, before any scenario runs.
void register_all_blocks(engine::BlockTypes& registry);

}  // namespace dororiruvi::blocks
