// The command table: name, handler, and where the handler runs. A command is listed here in
// the change that builds it; any other name answers "Command {name} not found".
#include "app/app_commands.h"
#include "app/dispatcher.h"
#include "reader/bookmarks.h"
#include "library/covers.h"
#include "reader/reading_state.h"
#include "library/list/books_list.h"
#include "library/folders.h"
#include "reader/open_book.h"
#include "library/list/series_next.h"
#include "app/settings_commands.h"
#include "annotations/dict/dict_commands.h"
#include "annotations/dict/lookup.h"
#include "annotations/dict/online.h"
#include "annotations/exports.h"
#include "comic/analysis.h"
#include "comic/page_actions.h"
#include "exchange/backup.h"
#include "comic/convert.h"
#include "comic/keep_replace.h"
#include "annotations/highlights.h"
#include "annotations/vocab.h"
#include "annotations/txt_cleanup_commands.h"
#include "exchange/calibre_link.h"
#include "exchange/online_meta.h"
#include "library/collections/collections.h"
#include "library/duplicates.h"
#include "library/privacy/incognito.h"
#include "library/organize/meta_edit.h"
#include "library/organize/edits.h"
#include "library/list/folder_tree.h"
#include "library/list/home.h"
#include "library/list/library_query.h"
#include "library/list/random_pick.h"
#include "library/list/series.h"
#include "library/rename.h"
#include "library/privacy/secret.h"
#include "library/stats/reading_stats.h"
#include "library/stats/year_recap.h"
#include "library/trash.h"
#include "library/privacy/unlock.h"
#include "net/fetch_text.h"

namespace orvel::app {

namespace {

using namespace orvel::library;
using namespace orvel::reader;
using namespace orvel::library;
[[maybe_unused]] constexpr RunsOn Main = RunsOn::Main;
constexpr RunsOn Pool = RunsOn::Pool;

const CommandSpec k_commands[] = {
    {"set_app_locale", set_app_locale, Main},
    {"log_frontend", log_frontend, Main},
    {"set_window_opacity", set_window_opacity, Main},
    {"open_log_folder", open_log_folder, Pool},
    {"diagnostics", diagnostics, Pool},
    {"take_launch_files", take_launch_files, Pool},
    {"get_settings", get_settings, Pool},
    {"set_settings", set_settings, Pool},
    {"add_bookmark", add_bookmark, Pool},
    {"list_bookmarks", list_bookmarks, Pool},
    {"delete_bookmark", delete_bookmark, Pool},
    {"save_progress", save_progress, Pool},
    {"set_finished", set_finished, Pool},
    {"set_favorite", set_favorite, Pool},
    {"remove_book", remove_book, Pool},
    {"open_book", open_book, Pool},
    {"get_chapter", get_chapter, Pool},
    {"search_book", search_book, Pool},
    {"next_in_series", next_in_series, Pool},
    {"lib_incognito_get", library::lib_incognito_get, Pool},
    {"lib_incognito_set", library::lib_incognito_set, Pool},
    {"save_cover", save_cover, Pool},
    {"set_custom_cover", set_custom_cover, Pool},
    {"clear_custom_cover", clear_custom_cover, Pool},
    {"comic_set_cover", comic::comic_set_cover, Pool},
    {"comic_copy_page", comic::comic_copy_page, Pool},
    {"comic_save_page", comic::comic_save_page, Pool},
    {"comic_analyze", comic::comic_analyze, Pool},
    {"comic_convert", comic::comic_convert, Pool},
    {"comic_convert_cancel", comic::comic_convert_cancel, Pool},
    {"comic_keep_both", comic::comic_keep_both, Pool},
    {"comic_replace_original", comic::comic_replace_original, Pool},
    {"list_books", list_books, Pool},
    {"get_book", get_book, Pool},
    {"add_folder", add_folder, Pool},
    {"add_paths", add_paths, Pool},
    {"rescan", rescan, Pool},
    {"remove_folder", remove_folder, Pool},
    {"list_folders", list_folders, Pool},
    {"lib_list", lib_list, Pool},
    {"lib_new_arrivals", lib_new_arrivals, Pool},
    {"lib_home", lib_home, Pool},
    {"lib_series", lib_series, Pool},
    {"lib_random_pick", lib_random_pick, Pool},
    {"lib_folder_tree", lib_folder_tree, Pool},
    {"lib_collections", lib_collections, Pool},
    {"lib_collection_create", lib_collection_create, Pool},
    {"lib_collection_update", lib_collection_update, Pool},
    {"lib_collection_add", lib_collection_add, Pool},
    {"lib_collection_remove", lib_collection_remove, Pool},
    {"lib_collection_reorder", lib_collection_reorder, Pool},
    {"lib_collection_delete", lib_collection_delete, Pool},
    {"lib_set_tags", lib_set_tags, Pool},
    {"lib_all_tags", lib_all_tags, Pool},
    {"lib_set_rating", lib_set_rating, Pool},
    {"lib_set_shelf", lib_set_shelf, Pool},
    {"lib_set_flag_many", lib_set_flag_many, Pool},
    {"lib_book_details", lib_book_details, Pool},
    {"lib_reset_progress", lib_reset_progress, Pool},
    {"lib_restore_progress", lib_restore_progress, Pool},
    {"lib_update_meta", lib_update_meta, Pool},
    {"lib_reset_meta", lib_reset_meta, Pool},
    {"lib_ol_search", exchange::lib_ol_search, Pool},
    {"lib_ol_apply", exchange::lib_ol_apply, Pool},
    {"lib_calibre_import", exchange::lib_calibre_import, Pool},
    {"lib_calibre_linked", exchange::lib_calibre_linked, Pool},
    {"lib_calibre_unlink", exchange::lib_calibre_unlink, Pool},
    {"lib_calibre_sync", exchange::lib_calibre_sync, Pool},
    {"lib_set_secret", lib_set_secret, Pool},
    {"lib_secret_lock", lib_secret_lock, Pool},
    {"lib_secret_unlock", lib_secret_unlock, Pool},
    {"lib_secret_set_password", lib_secret_set_password, Pool},
    {"lib_secret_status", lib_secret_status, Pool},
    {"lib_backup_export", exchange::lib_backup_export, Pool},
    {"lib_backup_import", exchange::lib_backup_import, Pool},
    {"lib_log_reading", lib_log_reading, Pool},
    {"lib_stats", lib_stats, Pool},
    {"lib_year_recap", lib_year_recap, Pool},
    {"lib_save_png", lib_save_png, Pool},
    {"lib_trash", lib_trash, Pool},
    {"lib_restore", lib_restore, Pool},
    {"lib_delete_forever", lib_delete_forever, Pool},
    {"lib_empty_trash", lib_empty_trash, Pool},
    {"lib_delete_files", lib_delete_files, Pool},
    {"lib_hello_status", lib_hello_status, Pool},
    {"lib_hello_set_enabled", lib_hello_set_enabled, Pool},
    {"lib_hello_unlock", lib_hello_unlock, Pool},
    {"lib_rename_preview", lib_rename_preview, Pool},
    {"lib_rename_apply", lib_rename_apply, Pool},
    {"lib_rename_undo", lib_rename_undo, Pool},
    {"lib_rename_can_undo", lib_rename_can_undo, Pool},
    {"lib_find_duplicates", lib_find_duplicates, Pool},
    {"fetch_text", net::fetch_text, Pool},
    {"annot_add_highlight", annotations::annot_add_highlight, Pool},
    {"annot_update_highlight", annotations::annot_update_highlight, Pool},
    {"annot_delete_highlight", annotations::annot_delete_highlight, Pool},
    {"annot_list_highlights", annotations::annot_list_highlights, Pool},
    {"annot_all_highlights", annotations::annot_all_highlights, Pool},
    {"annot_set_txt_cleanup", annotations::annot_set_txt_cleanup, Pool},
    {"annot_get_txt_cleanup", annotations::annot_get_txt_cleanup, Main},
    {"annot_save_text", annotations::annot_save_text, Pool},
    {"annot_save_bytes", annotations::annot_save_bytes, Pool},
    {"annot_open_url", annotations::annot_open_url, Main},
    {"annot_dict_import", annotations::dict::annot_dict_import, Pool},
    {"annot_dict_list", annotations::dict::annot_dict_list, Pool},
    {"annot_dict_set_enabled", annotations::dict::annot_dict_set_enabled, Pool},
    {"annot_dict_remove", annotations::dict::annot_dict_remove, Pool},
    {"annot_dict_lookup", annotations::dict::annot_dict_lookup, Pool},
    {"annot_define_online", annotations::dict::annot_define_online, Pool},
    {"annot_translate", annotations::dict::annot_translate, Pool},
    {"annot_vocab_add", annotations::annot_vocab_add, Pool},
    {"annot_vocab_list", annotations::annot_vocab_list, Pool},
    {"annot_vocab_review", annotations::annot_vocab_review, Pool},
    {"annot_vocab_delete", annotations::annot_vocab_delete, Pool},
};

}  // namespace

std::span<const CommandSpec> command_table() { return k_commands; }

}  // namespace orvel::app
