#pragma once
// Importing, listing, switching and removing offline dictionaries.
#include <filesystem>

#include "app/dispatcher.h"

namespace orvel::annotations::dict {

// The folder that holds one sub-folder per imported dictionary.
std::filesystem::path dicts_folder(const core::Core& core);

app::CommandResult annot_dict_import(core::Core& core, const app::Args& args);
app::CommandResult annot_dict_list(core::Core& core, const app::Args& args);
app::CommandResult annot_dict_set_enabled(core::Core& core, const app::Args& args);
app::CommandResult annot_dict_remove(core::Core& core, const app::Args& args);

}  // namespace orvel::annotations::dict
