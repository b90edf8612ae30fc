#pragma once

namespace orvel::scan {

// The one way to tell the interface that the library changed: emits library://changed with
// the payload null. Never fails its caller.
void emit_library_changed();

}  // namespace orvel::scan
