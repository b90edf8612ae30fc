#pragma once
// The annotation commands, the dictionary's among them, as the command table lists them.
#include "app/dispatcher.h"

namespace orvel::annotations {

// Highlights (annotations/highlights.cpp)
app::CommandResult annot_add_highlight(core::Core& core, const app::Args& args);
app::CommandResult annot_update_highlight(core::Core& core, const app::Args& args);
app::CommandResult annot_delete_highlight(core::Core& core, const app::Args& args);
app::CommandResult annot_list_highlights(core::Core& core, const app::Args& args);
app::CommandResult annot_all_highlights(core::Core& core, const app::Args& args);

// Plain-text clean-up (annotations/txt_cleanup_commands.cpp)
// The per-book plain-text clean-up switch: stored in annot_txt_cleanup, mirrored in the set the
// plain-text loader reads (core/txt_cleanup.h).
app::CommandResult annot_set_txt_cleanup(core::Core& core, const app::Args& args);
app::CommandResult annot_get_txt_cleanup(core::Core& core, const app::Args& args);

// Exports and links (annotations/exports.cpp)
app::CommandResult annot_save_text(core::Core& core, const app::Args& args);
app::CommandResult annot_save_bytes(core::Core& core, const app::Args& args);
app::CommandResult annot_open_url(core::Core& core, const app::Args& args);

// Vocabulary (annotations/vocab.cpp)
app::CommandResult annot_vocab_add(core::Core& core, const app::Args& args);
app::CommandResult annot_vocab_list(core::Core& core, const app::Args& args);
app::CommandResult annot_vocab_review(core::Core& core, const app::Args& args);
app::CommandResult annot_vocab_delete(core::Core& core, const app::Args& args);

}  // namespace orvel::annotations

namespace orvel::annotations::dict {

// Importing, listing, switching and removing offline dictionaries (annotations/dict/dict_commands.cpp)
app::CommandResult annot_dict_import(core::Core& core, const app::Args& args);
app::CommandResult annot_dict_list(core::Core& core, const app::Args& args);
app::CommandResult annot_dict_set_enabled(core::Core& core, const app::Args& args);
app::CommandResult annot_dict_remove(core::Core& core, const app::Args& args);

// Looking a word up in the enabled offline dictionaries (annotations/dict/lookup.cpp)
app::CommandResult annot_dict_lookup(core::Core& core, const app::Args& args);

// Online definitions and translation of a selection (annotations/dict/online.cpp)
app::CommandResult annot_define_online(core::Core& core, const app::Args& args);
app::CommandResult annot_translate(core::Core& core, const app::Args& args);

}  // namespace orvel::annotations::dict
