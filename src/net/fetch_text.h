#pragma once
#include "app/dispatcher.h"

namespace orvel::net {

// {url} -> the document as text: fetched with fetch_text_bytes and decoded like a text file
// (byte-order mark, else UTF-8, else the detected legacy encoding).
app::CommandResult fetch_text(core::Core& core, const app::Args& args);

}  // namespace orvel::net
