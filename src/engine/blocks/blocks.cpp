#include "engine/blocks/blocks.h"

#include "engine/block_types.h"
#include "engine/blocks/common.h"

namespace dororiruvi::blocks {

// One call per block file, in the alphabetical order of the files; a type's position in the
// editor's catalogue is its registration sequence, so this order is part of the product.
void register_all_blocks(engine::BlockTypes& registry) {
  register_action_blocks(registry);
  register_condition_blocks(registry);
  register_curtains_blocks(registry);
  register_group_blocks(registry);
  register_http_blocks(registry);
  register_logic_blocks(registry);
  register_master_blocks(registry);
  register_net_blocks(registry);
  register_sun_blocks(registry);
  register_telegram_blocks(registry);
  register_trigger_blocks(registry);
  register_vars_blocks(registry);
}

}  // namespace dororiruvi::blocks
