#pragma once

namespace orvel::core {
class Core;
}

namespace orvel::library {

// True only when the stored switch of the desktop unlock is exactly "1".
bool desktop_unlock_enabled(core::Core& core);

}  // namespace orvel::library
