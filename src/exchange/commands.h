#pragma once
// The exchange commands (online metadata, calibre, backup), as the command table lists them.
#include "app/dispatcher.h"

namespace orvel::exchange {

// Open Library metadata (exchange/online_meta.cpp)
app::CommandResult lib_ol_search(core::Core& core, const app::Args& args);
app::CommandResult lib_ol_apply(core::Core& core, const app::Args& args);

// Linked calibre libraries (exchange/calibre_link.cpp)
app::CommandResult lib_calibre_import(core::Core& core, const app::Args& args);
app::CommandResult lib_calibre_linked(core::Core& core, const app::Args& args);
app::CommandResult lib_calibre_unlink(core::Core& core, const app::Args& args);
app::CommandResult lib_calibre_sync(core::Core& core, const app::Args& args);

// Backup (exchange/backup_export.cpp, exchange/backup_import.cpp)
app::CommandResult lib_backup_export(core::Core& core, const app::Args& args);
app::CommandResult lib_backup_import(core::Core& core, const app::Args& args);

}  // namespace orvel::exchange
