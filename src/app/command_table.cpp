// The command table: name, handler, and where the handler runs. A command is listed here in
// the change that builds it; any other name answers "Command {name} not found".
#include "ai/commands.h"
#include "annotations/commands.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "comic/commands.h"
#include "connect/commands.h"
#include "exchange/commands.h"
#include "library/commands.h"
#include "net/fetch_text.h"
#include "reader/commands.h"
#include "speech/commands.h"
#include "web/commands.h"

namespace orvel::app {

namespace {

// Short names for the two places a handler can run, so that each table row stays on one line. They
// live in the unnamed namespace and do not leak to other sources. The attribute keeps the compiler
// from warning if a change leaves no row that uses this one.
[[maybe_unused]] constexpr RunsOn Main = RunsOn::Main;
// The more common choice in the table. The few rows marked Main are the exceptions, so a new row
// needs a deliberate decision between the two.
constexpr RunsOn Pool = RunsOn::Pool;

// Each row gives the name a caller sends, the handler and where it runs. Some rows hold nullptr as
// the handler and put their function in a fourth field instead, as audio_synthesize and ai_run do;
// the other rows leave that field out and it takes its default. The place to run is chosen
// separately from this: audio_synthesize is on Main and ai_run on Pool. A plain array does not
// reject a repeated name, so a new row needs one that is not yet listed. Names are matched as
// text, so renaming a handler function does not rename its command.
const CommandSpec k_commands[] = {
    // The application
    {"set_app_locale", set_app_locale, Main},
    {"log_frontend", log_frontend, Main},
    {"set_window_opacity", set_window_opacity, Main},
    {"open_log_folder", open_log_folder, Pool},
    {"take_launch_files", take_launch_files, Pool},
    {"diagnostics", diagnostics, Pool},
    {"get_settings", get_settings, Pool},
    {"set_settings", set_settings, Pool},

    // The library
    {"add_folder", library::add_folder, Pool},
    {"add_paths", library::add_paths, Pool},
    {"rescan", library::rescan, Pool},
    {"remove_folder", library::remove_folder, Pool},
    {"list_folders", library::list_folders, Pool},
    {"list_books", library::list_books, Pool},
    {"get_book", library::get_book, Pool},
    {"lib_list", library::lib_list, Pool},
    {"lib_new_arrivals", library::lib_new_arrivals, Pool},
    {"lib_home", library::lib_home, Pool},
    {"lib_series", library::lib_series, Pool},
    {"next_in_series", library::next_in_series, Pool},
    {"lib_random_pick", library::lib_random_pick, Pool},
    {"lib_folder_tree", library::lib_folder_tree, Pool},
    {"save_cover", library::save_cover, Pool},
    {"set_custom_cover", library::set_custom_cover, Pool},
    {"clear_custom_cover", library::clear_custom_cover, Pool},
    {"lib_collections", library::lib_collections, Pool},
    {"lib_collection_create", library::lib_collection_create, Pool},
    {"lib_collection_update", library::lib_collection_update, Pool},
    {"lib_collection_add", library::lib_collection_add, Pool},
    {"lib_collection_remove", library::lib_collection_remove, Pool},
    {"lib_collection_reorder", library::lib_collection_reorder, Pool},
    {"lib_collection_delete", library::lib_collection_delete, Pool},
    {"lib_set_tags", library::lib_set_tags, Pool},
    {"lib_all_tags", library::lib_all_tags, Pool},
    {"lib_set_rating", library::lib_set_rating, Pool},
    {"lib_set_shelf", library::lib_set_shelf, Pool},
    {"lib_set_flag_many", library::lib_set_flag_many, Pool},
    {"lib_reset_progress", library::lib_reset_progress, Pool},
    {"lib_restore_progress", library::lib_restore_progress, Pool},
    {"lib_book_details", library::lib_book_details, Pool},
    {"lib_update_meta", library::lib_update_meta, Pool},
    {"lib_reset_meta", library::lib_reset_meta, Pool},
    {"lib_incognito_get", library::lib_incognito_get, Pool},
    {"lib_incognito_set", library::lib_incognito_set, Pool},
    {"lib_set_secret", library::lib_set_secret, Pool},
    {"lib_secret_lock", library::lib_secret_lock, Pool},
    {"lib_secret_unlock", library::lib_secret_unlock, Pool},
    {"lib_secret_set_password", library::lib_secret_set_password, Pool},
    {"lib_secret_status", library::lib_secret_status, Pool},
    {"lib_hello_status", library::lib_hello_status, Pool},
    {"lib_hello_set_enabled", library::lib_hello_set_enabled, Pool},
    {"lib_hello_unlock", library::lib_hello_unlock, Pool},
    {"lib_log_reading", library::lib_log_reading, Pool},
    {"lib_stats", library::lib_stats, Pool},
    {"lib_year_recap", library::lib_year_recap, Pool},
    {"lib_save_png", library::lib_save_png, Pool},
    {"lib_trash", library::lib_trash, Pool},
    {"lib_restore", library::lib_restore, Pool},
    {"lib_delete_forever", library::lib_delete_forever, Pool},
    {"lib_empty_trash", library::lib_empty_trash, Pool},
    {"lib_delete_files", library::lib_delete_files, Pool},
    {"lib_rename_preview", library::lib_rename_preview, Pool},
    {"lib_rename_apply", library::lib_rename_apply, Pool},
    {"lib_rename_undo", library::lib_rename_undo, Pool},
    {"lib_rename_can_undo", library::lib_rename_can_undo, Pool},
    {"lib_find_duplicates", library::lib_find_duplicates, Pool},

    // The reader
    {"open_book", reader::open_book, Pool},
    {"get_chapter", reader::get_chapter, Pool},
    {"search_book", reader::search_book, Pool},
    {"save_progress", reader::save_progress, Pool},
    {"set_finished", reader::set_finished, Pool},
    {"set_favorite", reader::set_favorite, Pool},
    {"remove_book", reader::remove_book, Pool},
    {"add_bookmark", reader::add_bookmark, Pool},
    {"list_bookmarks", reader::list_bookmarks, Pool},
    {"delete_bookmark", reader::delete_bookmark, Pool},

    // Annotations and dictionaries
    {"annot_add_highlight", annotations::annot_add_highlight, Pool},
    {"annot_update_highlight", annotations::annot_update_highlight, Pool},
    {"annot_delete_highlight", annotations::annot_delete_highlight, Pool},
    {"annot_list_highlights", annotations::annot_list_highlights, Pool},
    {"annot_all_highlights", annotations::annot_all_highlights, Pool},
    {"annot_set_txt_cleanup", annotations::annot_set_txt_cleanup, Pool},
    {"annot_get_txt_cleanup", annotations::annot_get_txt_cleanup, Pool},
    {"annot_save_text", annotations::annot_save_text, Pool},
    {"annot_save_bytes", annotations::annot_save_bytes, Pool},
    {"annot_open_url", annotations::annot_open_url, Pool},
    {"annot_vocab_add", annotations::annot_vocab_add, Pool},
    {"annot_vocab_list", annotations::annot_vocab_list, Pool},
    {"annot_vocab_review", annotations::annot_vocab_review, Pool},
    {"annot_vocab_delete", annotations::annot_vocab_delete, Pool},
    {"annot_dict_import", annotations::dict::annot_dict_import, Pool},
    {"annot_dict_list", annotations::dict::annot_dict_list, Pool},
    {"annot_dict_set_enabled", annotations::dict::annot_dict_set_enabled, Pool},
    {"annot_dict_remove", annotations::dict::annot_dict_remove, Pool},
    {"annot_dict_lookup", annotations::dict::annot_dict_lookup, Pool},
    {"annot_define_online", annotations::dict::annot_define_online, Pool},
    {"annot_translate", annotations::dict::annot_translate, Pool},

    // Comics
    {"comic_set_cover", comic::comic_set_cover, Pool},
    {"comic_copy_page", comic::comic_copy_page, Pool},
    {"comic_save_page", comic::comic_save_page, Pool},
    {"comic_analyze", comic::comic_analyze, Pool},
    {"comic_convert", comic::comic_convert, Pool},
    {"comic_convert_cancel", comic::comic_convert_cancel, Pool},
    {"comic_keep_both", comic::comic_keep_both, Pool},
    {"comic_replace_original", comic::comic_replace_original, Pool},

    // Exchange: Open Library, calibre, backup
    {"lib_ol_search", exchange::lib_ol_search, Pool},
    {"lib_ol_apply", exchange::lib_ol_apply, Pool},
    {"lib_calibre_import", exchange::lib_calibre_import, Pool},
    {"lib_calibre_linked", exchange::lib_calibre_linked, Pool},
    {"lib_calibre_unlink", exchange::lib_calibre_unlink, Pool},
    {"lib_calibre_sync", exchange::lib_calibre_sync, Pool},
    {"lib_backup_export", exchange::lib_backup_export, Pool},
    {"lib_backup_import", exchange::lib_backup_import, Pool},

    // The network
    {"fetch_text", net::fetch_text, Pool},

    // Web import, feeds, downloads and discovery
    {"download_book", web::download_book, Main},
    {"default_download_dir", web::default_download_dir, Pool},
    {"gutendex_search", web::gutendex_search, Pool},
    {"web_save", web::web_save, Pool},
    {"web_preview", web::web_preview, Pool},
    {"feed_fetch", web::feed_fetch, Pool},
    {"feed_check", web::feed_check, Pool},
    {"feed_forget", web::feed_forget, Pool},
    {"wikisource_search", web::wikisource_search, Pool},

    // Speech
    {"audio_prepare", speech::audio_prepare, Main},
    {"audio_synthesize", nullptr, Main, speech::audio_synthesize},
    {"audio_unload", nullptr, Main, speech::audio_unload},
    {"audio_status", speech::audio_status, Pool},
    {"audio_install_voice", speech::audio_install_voice, Pool},
    {"audio_cancel_install", speech::audio_cancel_install, Pool},
    {"audio_delete_voice", speech::audio_delete_voice, Pool},
    {"audio_cloud_providers", speech::audio_cloud_providers, Main},
    {"audio_cloud_status", speech::audio_cloud_status, Main},
    {"audio_cloud_set_key", speech::audio_cloud_set_key, Main},
    {"audio_cloud_cache_info", speech::audio_cloud_cache_info, Main},
    {"audio_cloud_cache_clear", speech::audio_cloud_cache_clear, Main},
    {"audio_cloud_voices", speech::audio_cloud_voices, Pool},
    {"audio_cloud_synthesize", speech::audio_cloud_synthesize, Pool},
    {"audio_export", speech::audio_export, Pool},
    {"audio_cancel_export", speech::audio_cancel_export, Pool},
    // On the main thread, so that the reports of one start (stopped, then playing) apply in order.
    {"audio_set_playing", speech::audio_set_playing, Main},

    // The AI assistant
    {"ai_providers", ai::ai_providers, Main},
    {"ai_model_caps", ai::ai_model_caps, Pool},
    {"ai_status", ai::ai_status, Pool},
    {"ai_set_key", ai::ai_set_key, Pool},
    {"ai_test_key", nullptr, Pool, ai::ai_test_key},
    {"ai_list_models", nullptr, Pool, ai::ai_list_models},
    {"ai_probe_local", nullptr, Pool, ai::ai_probe_local},
    {"ai_run", nullptr, Pool, ai::ai_run},
    {"ai_cancel", ai::ai_cancel, Pool},
    {"ai_translate_lines", nullptr, Pool, ai::ai_translate_lines},
    {"ai_clear_cache", ai::ai_clear_cache, Pool},
    {"ai_cached_characters", ai::ai_cached_characters, Pool},
    {"ai_cached_bubbles", ai::ai_cached_bubbles, Pool},

    // Device connection
    {"sync_device", connect::sync_device, Pool},
    {"remote_start", connect::remote_start, Pool},
    {"remote_info", connect::remote_info, Pool},
    {"remote_stop", connect::remote_stop, Pool},
    {"remote_update_state", connect::remote_update_state, Pool},
    {"sync_now", connect::sync_now, Pool},
};

}  // namespace

// Hands out a view of the table without copying it. The array has static storage, so the span
// stays valid after the return, and its elements are const, so callers can read the rows but not
// change them. The length is taken from the array itself: adding or removing a row needs no count
// to be updated. Iterating the span gives the rows in the order they are written above.
std::span<const CommandSpec> command_table() { return k_commands; }

}  // namespace orvel::app
