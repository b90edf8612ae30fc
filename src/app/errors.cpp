/*
 * Turns internal error messages into texts for the user. localize_error walks k_rows from the top
 * and translates the key of the first row that matches; a message without a row comes back
 * unchanged. command_error does the same after logging the message with its URLs shortened by
 * redact_urls. The rows match on wording, so rewording an error where it is raised means changing
 * its row here too.
 */
#include "app/errors.h"

#include <cctype>

#include <fmt/format.h>

#include "app/args.h"
#include "app/i18n.h"
#include "app/log.h"
#include "util/unicode.h"

namespace orvel::app {

namespace {

// Operating-system failures carry "(os error N)" with the numbers platform::os_error_text
// writes; network failures carry the HTTP client's markers.
constexpr ErrorRow k_rows[] = {
    {ErrorMatch::Exact, "chapter out of range", "err.chapterRange"},
    {ErrorMatch::Exact, "not a text book", "err.notText"},
    {ErrorMatch::Exact, "invalid url", "err.invalidUrl"},
    {ErrorMatch::Exact, "only http(s) urls can be downloaded", "err.httpOnly"},
    {ErrorMatch::Exact, "book not found", "err.bookNotFound"},
    {ErrorMatch::Prefix, "file not found: ", "err.fileNotFound"},
    {ErrorMatch::Prefix, "folder not found: ", "err.folderNotFound"},
    {ErrorMatch::Exact, "unsupported file", "err.unsupported"},
    {ErrorMatch::Exact, "not a folder", "err.notFolder"},
    {ErrorMatch::Prefix, "not a comic", "err.notComic"},
    {ErrorMatch::Prefix, "rar: ", "err.archive"},
    {ErrorMatch::Prefix, "7z: ", "err.archive"},
    {ErrorMatch::Exact, "page out of range", "err.pageNotFound"},
    {ErrorMatch::Exact, "page not found", "err.pageNotFound"},
    {ErrorMatch::Exact, "timed out waiting for extraction", "err.extractTimeout"},
    {ErrorMatch::Exact, "no images", "err.noImages"},
    {ErrorMatch::Prefix, "entry not found: ", "err.entryNotFound"},
    {ErrorMatch::Exact, "not an EPUB (no OPF)", "err.badEpub"},
    {ErrorMatch::Exact, "EPUB has an empty spine", "err.badEpub"},
    {ErrorMatch::Exact, "not a Orvel Reader backup", "err.notBackup"},
    {ErrorMatch::Exact, "metadata.db not found", "err.calibreNotFound"},
    {ErrorMatch::Exact, "set a password first", "err.setPasswordFirst"},
    {ErrorMatch::Exact, "unlock first", "err.unlockFirst"},
    {ErrorMatch::Exact, "empty name", "err.emptyName"},
    {ErrorMatch::Exact, "password too short", "err.passwordShort"},
    {ErrorMatch::Exact, "wrong password", "err.wrongPassword"},
    {ErrorMatch::Exact, "only .png files", "err.pngOnly"},
    {ErrorMatch::Exact, "model files not found", "err.voiceBroken"},
    {ErrorMatch::Prefix, "missing model file", "err.voiceBroken"},
    {ErrorMatch::Exact, "could not load the voice model", "err.voiceBroken"},
    {ErrorMatch::Exact, "voice not installed", "err.voiceMissing"},
    {ErrorMatch::Exact, "cancelled", "err.cancelled"},
    {ErrorMatch::Exact, "runtime files missing after extraction", "err.ttsRuntime"},
    {ErrorMatch::Exact, "TTS runtime is not installed", "err.ttsRuntime"},
    {ErrorMatch::Exact, "empty range", "err.emptyRange"},
    {ErrorMatch::Exact, "only text books can be exported", "err.exportTextOnly"},
    {ErrorMatch::Exact, "MP3 export is only available on Windows", "err.mp3WindowsOnly"},
    {ErrorMatch::Exact, "synthesis failed", "err.synthFailed"},
    {ErrorMatch::Cause, "drm protected", "err.drm"},
    {ErrorMatch::Prefix, "convert: ", "err.convert"},
    {ErrorMatch::Contains, "(os error 2)", "err.pathMissing"},
    {ErrorMatch::Contains, "(os error 3)", "err.pathMissing"},
    {ErrorMatch::Contains, "(os error 5)", "err.accessDenied"},
    {ErrorMatch::Contains, "(os error 32)", "err.fileInUse"},
    {ErrorMatch::Contains, "(os error 112)", "err.diskFull"},
    {ErrorMatch::Contains, "error sending request", "err.network"},
    {ErrorMatch::Contains, "operation timed out", "err.timeout"},
};

// Fails the build when a row is added or removed without updating the count.
static_assert(std::size(k_rows) == 47);

}  // namespace

std::span<const ErrorRow> error_table() { return k_rows; }

std::string localize_error(std::string_view message) {
    for (const auto& row : k_rows) {
        std::string_view detail;
        switch (row.match) {
            case ErrorMatch::Exact:
                if (message != row.text) continue;
                break;
            case ErrorMatch::Prefix:
                if (!message.starts_with(row.text)) continue;
                // Only Prefix rows supply a detail: "file not found: a.epub" passes "a.epub" to
                // the translation. The other kinds pass an empty one.
                detail = util::trim_ws(message.substr(row.text.size()));
                break;
            case ErrorMatch::Contains:
                if (message.find(row.text) == std::string_view::npos) continue;
                break;
            case ErrorMatch::Cause:
                // The text must be the whole message or its last part after ": ". "import: drm
                // protected" matches, "not drm protected" doesn't.
                if (message != row.text &&
                    !(message.ends_with(row.text) && message.substr(0, message.size() - row.text.size()).ends_with(": ")))
                    continue;
                break;
        }
        std::string text = translate_with(row.key, {{"detail", std::string(detail)}});
        // Getting the key itself back counts as having no translation; the original message tells
        // the user more than a bare key.
        if (text == row.key) return std::string(message);
        return text;
    }
    return std::string(message);
}

std::string command_error(std::string_view message) {
    // The log gets the untranslated message, so its wording can be found in k_rows whatever the
    // locale.
    log_warn(fmt::format("command failed: {}", redact_urls(message)));
    return localize_error(message);
}

std::string redact_urls(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t sep = text.find("://", pos);
        if (sep == std::string_view::npos) break;
        // What follows "://" up to a space, quote, bracket or ")" is the address.
        std::size_t end = sep + 3;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != ')' &&
               text[end] != '"' && text[end] != '\'' && text[end] != '<' && text[end] != '>')
            ++end;
        std::string_view rest = text.substr(sep + 3, end - sep - 3);
        const std::size_t cut = rest.find_first_of("?#");
        if (cut != std::string_view::npos) rest = rest.substr(0, cut);
        const std::size_t path = rest.find_first_of("/\\");
        // Only the part before the first slash is searched, so the "@" in "h/a@b" stays. rfind
        // takes the last "@", so a password that contains one is removed whole.
        const std::size_t at = rest.substr(0, path == std::string_view::npos ? rest.size() : path).rfind('@');
        if (at != std::string_view::npos) rest.remove_prefix(at + 1);
        out.append(text.substr(pos, sep + 3 - pos));
        out.append(rest);
        // Continues after the whole address, including the parts that were dropped, so they aren't
        // copied with the next piece.
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string command_error_redacted(std::string_view message) { return command_error(message); }

// Never returns. run_handler and run_queued answer a ReplyText as it stands, so the message isn't
// logged and translated a second time.
void fail_redacted(std::string_view message) { throw ReplyText(command_error_redacted(message)); }

}  // namespace orvel::app
